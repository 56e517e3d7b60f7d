/*
 * Checks, trims and repairs UTF-8 held in byte strings, and turns an errno value into readable
 * text. The check, the trimming and the repair advance by what sequence_length returns, so they
 * agree on what is well-formed, and 0 means the bytes at that position are not. Decoding does no
 * checking of its own and relies on a non-zero length found beforehand. Repair returns a plain
 * copy when the input is already valid.
 */
#include <zelto_core/text.hpp>

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace zelto_core::text {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return 1;
  }
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (i + k >= s.size()) {
      return false;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  // C0 and C1 fall through to the final return 0, because they could only start overlong forms of
  // ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return cont(1) ? 1 + 1 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte carries the extra limits: after E0 it must be at least A0, or the form is
    // overlong, and after ED at most 9F, since ED A0 80 would be the surrogate U+D800.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90 or more to reach U+10000, and F4 allows 8F at most to stay within U+10FFFF.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal prefix of an ill-formed sequence at `i` (at least 1),
// so that each such prefix becomes one U+FFFD, as the Unicode standard recommends.
std::size_t bad_prefix_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t k = 1; k <= need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) {
      break;
    }
    // The narrowed range applies to the second byte alone. For E2 82 41 the length is 2, and 41 is
    // then read as a letter of its own.
    lo = 0x80;
    hi = 0xBF;
    ++len;
  }
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

// Start of the character that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // `end` must be above 0, or this wraps around; the trimming loop ensures it with `end > begin`.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
  }
  return i;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Skip ASCII eight bytes at a time: large text files are mostly ASCII.
    while (i + 8 <= n) {
      std::uint64_t word;
      // memcpy reads the word at any alignment. The mask tests the top bit of all eight bytes, so
      // byte order does not matter.
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) {
        break;
      }
      i += 8;
    }
    if (i >= n) {
      break;
    }
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = sequence_length(text, begin);
    if (len == 0 || !is_white_space(decode_at(text, begin, len))) {
      break;
    }
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    const std::size_t len = sequence_length(text, start);
    // A length that stops short of `end` means stray bytes: for "A\x80" the start is 0 and the
    // length 1, not 2, so trimming stops.
    if (len != end - start || !is_white_space(decode_at(text, start, len))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_utf8(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = sequence_length(bytes, i);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad_prefix_length(bytes, i);
    }
  }
  return out;
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace zelto_core::text
