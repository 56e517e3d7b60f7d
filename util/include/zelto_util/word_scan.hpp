#pragma once
// Scanning text eight bytes at a time: Base64 payloads run to hundreds of
// megabytes, and a word of eight plain bytes is passed over with a few
// arithmetic steps instead of eight comparisons.
#include <cstdint>
#include <cstring>

namespace zelto_util::word_scan {

inline constexpr std::uint64_t ONES = 0x0101010101010101ULL;
inline constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// The high bit of some byte is set when `w` holds a zero byte; 0 when it holds none.
constexpr std::uint64_t zero_bytes(std::uint64_t w) { return (w - ONES) & ~w & HIGHS; }

// Whether a byte of `w` is 0x80 or above.
constexpr bool has_non_ascii(std::uint64_t w) { return (w & HIGHS) != 0; }

// Whether a byte of `w` ends a plain run inside a JSON string: a quote, a
// backslash, a control character or a non-ASCII byte.
constexpr bool has_string_special(std::uint64_t w) {
  return (zero_bytes(w ^ (ONES * '"')) | zero_bytes(w ^ (ONES * '\\')) | ((w - ONES * 0x20) & ~w & HIGHS) |
          (w & HIGHS)) != 0;
}

// The start of the first whole word of eight bytes at or after `p` for which
// `stop` holds, or of the tail shorter than eight bytes; bytes before it are
// all plain.
template <class Byte, class Stop>
inline const Byte* skip_words(const Byte* p, const Byte* end, Stop stop) {
  static_assert(sizeof(Byte) == 1);
  while (end - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if (stop(word)) {
      break;
    }
    p += 8;
  }
  return p;
}

// skip_words over ASCII.
template <class Byte>
inline const Byte* skip_ascii_words(const Byte* p, const Byte* end) {
  return skip_words(p, end, [](std::uint64_t w) { return has_non_ascii(w); });
}

// skip_words over bytes that a JSON string holds as they are.
template <class Byte>
inline const Byte* skip_plain_string_words(const Byte* p, const Byte* end) {
  return skip_words(p, end, [](std::uint64_t w) { return has_string_special(w); });
}

}  // namespace zelto_util::word_scan
