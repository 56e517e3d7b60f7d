#pragma once
// Full Unicode lower-casing of UTF-8 text, as needed to match error bodies
// against lower-case phrases whatever letters the gateway wrote them in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace keltram_sdk::unicode {

// `count` code points, `stride` apart from `first`, each lower-cased by adding `delta`.
struct LowerRun {
  char32_t first = 0;
  std::uint16_t count = 0;
  std::uint8_t stride = 1;
  std::int32_t delta = 0;
};

// A code point whose lower case is two code points (U+0130 becomes "i" and U+0307).
struct LowerMulti {
  char32_t from = 0;
  char32_t to[2] = {0, 0};
};

extern const LowerRun LOWER_RUNS[];
extern const std::size_t LOWER_RUN_COUNT;
extern const LowerMulti LOWER_MULTI[];
extern const std::size_t LOWER_MULTI_COUNT;

// `text` with every code point replaced by its full lower-case mapping; bytes
// that are not well-formed UTF-8 are kept as they are. The final-sigma rule
// is not applied: it only chooses between two Greek letters.
std::string to_lower_full(std::string_view text);

}  // namespace keltram_sdk::unicode
