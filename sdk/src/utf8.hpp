#pragma once
// One UTF-8 rule shared by the writer and the reader: how long the well-formed
// sequence at a position is.
#include <cstddef>

namespace keltram_sdk::utf8 {

// Length of the well-formed multi-byte sequence starting at p[0] (>= 0x80), or
// the negated length of its longest ill-formed start (at least 1), which a
// lossy reader replaces by one U+FFFD.
inline int sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;  // overlong
    } else if (lead == 0xED) {
      high = 0x9F;  // surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;  // overlong
    } else if (lead == 0xF4) {
      high = 0x8F;  // beyond U+10FFFF
    }
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (p + i >= end) {
      return -i;
    }
    const unsigned char c = p[i];
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) {
      return -i;
    }
  }
  return length;
}

}  // namespace keltram_sdk::utf8
