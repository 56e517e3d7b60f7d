#include "unicode_lower.hpp"

#include <algorithm>

#include "text.hpp"

namespace keltram_sdk::unicode {

namespace {

char32_t decode(const unsigned char* p, int length) {
  char32_t cp = length == 2 ? p[0] & 0x1F : length == 3 ? p[0] & 0x0F : p[0] & 0x07;
  for (int i = 1; i < length; ++i) {
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_lower(std::string& out, char32_t cp) {
  const LowerMulti* multi_end = LOWER_MULTI + LOWER_MULTI_COUNT;
  const LowerMulti* multi =
      std::find_if(LOWER_MULTI, multi_end, [cp](const LowerMulti& m) { return m.from == cp; });
  if (multi != multi_end) {
    encode(out, multi->to[0]);
    encode(out, multi->to[1]);
    return;
  }
  const LowerRun* runs_end = LOWER_RUNS + LOWER_RUN_COUNT;
  const LowerRun* run =
      std::upper_bound(LOWER_RUNS, runs_end, cp, [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (run != LOWER_RUNS) {
    --run;
    const char32_t offset = cp - run->first;
    if (offset % run->stride == 0 && offset / run->stride < run->count) {
      cp = static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta);
    }
  }
  encode(out, cp);
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      out += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
      ++p;
      continue;
    }
    const int length = zelto_util::utf8::sequence_length(p, end);
    if (length < 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(-length));
      p += -length;
      continue;
    }
    append_lower(out, decode(p, length));
    p += length;
  }
  return out;
}

}  // namespace keltram_sdk::unicode
