#include "text.hpp"

#include <simdjson.h>


namespace keltram_sdk::text {

int sequence_length(const unsigned char* p, const unsigned char* end) {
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

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const auto* start = p;
    while (p < end && *p < 0x80) {
      ++p;
    }
    out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    if (p == end) {
      break;
    }
    const int length = sequence_length(p, end);
    if (length > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      p += length;
    } else {
      out += "\xEF\xBF\xBD";
      p += -length;
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

std::string preview(std::string_view bytes, std::size_t limit) {
  // Replacement never shrinks text, and a character is at most 4 bytes, so
  // `limit + 3` bytes of input decide the first `limit` bytes of output.
  std::string shown = lossy_utf8(bytes.substr(0, limit + 3));
  if (shown.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    shown.resize(cut);
  }
  return shown;
}

}  // namespace keltram_sdk::text
