#pragma once
// Shared rules for decoding gateway answers: the spare bytes the JSON reader
// needs past a body, and a way to decode a text that lacks them.
#include <keltram_sdk/config.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

namespace keltram_sdk {

// Spare capacity a body needs past its end before it is decoded in place.
inline constexpr std::size_t JSON_PADDING = 64;

// A copy of `text` in a buffer with JSON_PADDING spare bytes.
std::shared_ptr<std::string> padded_body(std::string_view text);

// Decodes `text` as the record T (through T's `decode` overload); copies it first.
// Descriptions end with " at line L column C".
template <class T>
tl::expected<T, std::string> decode_json(std::string_view text) {
  return decode(std::type_identity<T>{}, padded_body(text));
}

}  // namespace keltram_sdk
