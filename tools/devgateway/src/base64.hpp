#pragma once
// Base64 with the standard alphabet and "=" padding, as the gateway carries media.
#include <optional>
#include <string>
#include <string_view>

namespace devgateway {

// Always padded, as the client encodes.
std::string base64_encode(std::string_view bytes);

// Accepts padded or unpadded text; nullopt on any byte outside the alphabet,
// misplaced padding, or a length that cannot come from whole bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace devgateway
