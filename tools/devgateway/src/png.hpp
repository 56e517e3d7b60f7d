#pragma once
// Writes and reads PNG files: enough of the format to answer image requests
// and to take back whatever common PNG a user edits.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "image.hpp"

namespace devgateway {

// An 8-bit RGB file when every pixel is opaque, RGBA otherwise.
std::string encode_png(const Image& image);

// Reads every standard colour type and bit depth, palettes with transparency,
// and interlaced files. Fails, with a short reason, on a bad signature, a bad
// chunk CRC, an unknown critical chunk, damaged or missing image data, or a
// picture over MAX_PIXELS.
tl::expected<Image, std::string> decode_png(std::string_view bytes);

}  // namespace devgateway
