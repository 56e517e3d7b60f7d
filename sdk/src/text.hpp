#pragma once
// Answer bodies as UTF-8 text: ill-formed bytes replaced, previews cut on
// character boundaries.
#include <cstddef>
#include <string>
#include <string_view>

namespace keltram_sdk::text {

// The length of the well-formed UTF-8 sequence at `p` (whose first byte is
// 0x80 or more), or the negated length of its longest ill-formed start, which
// counts as one replaced character.
int sequence_length(const unsigned char* p, const unsigned char* end);

// `bytes` with each ill-formed sequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The first `limit` bytes of the lossy text of `bytes`, fewer when byte
// `limit` would fall inside a character.
std::string preview(std::string_view bytes, std::size_t limit);

}  // namespace keltram_sdk::text
