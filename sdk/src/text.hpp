#pragma once
// Answer bodies as UTF-8 text: ill-formed bytes replaced, previews cut on
// character boundaries.
#include <cstddef>
#include <string>
#include <string_view>

#include <zelto_util/utf8.hpp>

namespace keltram_sdk::text {

using zelto_util::utf8::lossy_utf8;

// Whether `bytes` is well-formed UTF-8; simdjson's validator, as fast as the
// reader that follows it.
bool is_utf8(std::string_view bytes);

// The first `limit` bytes of the lossy text of `bytes`, fewer when byte
// `limit` would fall inside a character.
std::string preview(std::string_view bytes, std::size_t limit);

}  // namespace keltram_sdk::text
