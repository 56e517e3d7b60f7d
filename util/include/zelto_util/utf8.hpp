#pragma once
// UTF-8 for every layer: how long the well-formed sequence at a position is,
// one character read and written, validity, lossy display, and trimming by the
// Unicode White_Space property.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelto_util::utf8 {

// Length of the well-formed multi-byte sequence starting at p[0] (>= 0x80), or
// the negated length of its longest ill-formed start (at least 1), which a
// lossy reader replaces by one U+FFFD.
inline int sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  int length = 0;
  unsigned char low = 0x80;  // the second byte's range narrows for overlongs, surrogates and beyond U+10FFFF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (p + i >= end || p[i] < (i == 1 ? low : 0x80) || p[i] > (i == 1 ? high : 0xBF)) {
      return -i;
    }
  }
  return length;
}

// The code point of the well-formed sequence of `length` bytes at `p`.
inline char32_t decode(const unsigned char* p, int length) {
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

// Writes the code point `cp` (a scalar value) as UTF-8 to `out`, which has
// room for four bytes; returns the number of bytes written.
inline std::size_t encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// `bytes` with each ill-formed sequence (its longest ill-formed start) replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// How many of `bytes` end on a whole character: all of them, or up to the
// start of a character they cut short. Text split there is UTF-8 exactly when
// both parts are, so a file can be checked or escaped a piece at a time.
std::size_t whole_characters(std::string_view bytes);

// `text` without leading and trailing characters of the Unicode White_Space
// property; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// `bytes` trimmed as trim_white_space does; absent when they are not valid
// UTF-8 or nothing is left: text a person typed or piped, or nothing usable.
std::optional<std::string_view> trimmed_text(std::string_view bytes);

}  // namespace zelto_util::utf8
