/*
 * Lowercases UTF-8 text one character at a time, without regard to its neighbours. ASCII takes a
 * direct path, ill-formed bytes are copied unchanged, and other characters are decoded and looked
 * up in the lowercase tables.
 */
#include "unicode_lower.hpp"

#include <algorithm>

#include <zelto_util/ascii.hpp>
#include <zelto_util/utf8.hpp>

namespace keltram_sdk::unicode {

namespace {

void encode(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, zelto_util::utf8::encode(cp, bytes));
}

void append_lower(std::string& out, char32_t cp) {
  const LowerMulti* multi_end = LOWER_MULTI + LOWER_MULTI_COUNT;
  // Two-character results are looked up first and return at once, so the runs never see them.
  const LowerMulti* multi = std::find_if(LOWER_MULTI, multi_end, [cp](const LowerMulti& m) { return m.from == cp; });
  if (multi != multi_end) {
    encode(out, multi->to[0]);
    encode(out, multi->to[1]);
    return;
  }
  const LowerRun* runs_end = LOWER_RUNS + LOWER_RUN_COUNT;
  // Needs runs sorted by `first`; the one before the bound is the only candidate.
  const LowerRun* run =
      std::upper_bound(LOWER_RUNS, runs_end, cp, [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (run != LOWER_RUNS) {
    --run;
    const char32_t offset = cp - run->first;
    // With stride 2 and count 3, offsets 0, 2 and 4 match, while 3 and 6 stay unchanged.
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
      out += zelto_util::ascii::to_lower(static_cast<char>(*p));
      ++p;
      continue;
    }
    const int length = zelto_util::utf8::sequence_length(p, end);
    // A negative length gives the number of ill-formed bytes to copy.
    if (length < 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(-length));
      p += -length;
      continue;
    }
    append_lower(out, zelto_util::utf8::decode(p, length));
    p += length;
  }
  return out;
}

}  // namespace keltram_sdk::unicode
