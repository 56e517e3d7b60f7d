/*
 * Converts bytes to base64 text and back. Encoding goes straight to zelto_util, while decoding is
 * done here with a lookup table built at compile time.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

#include <zelto_util/base64.hpp>

namespace devgateway {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  // -1 marks a byte outside the alphabet, "=" included, so padding left inside the body makes
  // base64_decode fail.
  values.fill(-1);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}

constexpr std::array<std::int8_t, 256> VALUES = make_values();

}  // namespace

std::string base64_encode(std::string_view bytes) { return zelto_util::base64::encode(bytes); }

std::optional<std::string> base64_decode(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string_view body = text.substr(0, text.size() - padding);
  if (padding > 0 && text.size() % 4 != 0) {
    return std::nullopt;
  }
  // One leftover character holds only 6 bits, too few for a byte.
  if (body.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    std::int8_t v = VALUES[static_cast<unsigned char>(c)];
    if (v < 0) {
      return std::nullopt;
    }
    // At most 12 bits are pending here, so the mask drops only bits already written out.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace devgateway
