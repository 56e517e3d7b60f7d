#pragma once
// Text helpers shared by the core and the front end: UTF-8 validity,
// Unicode white-space trimming, lossy display and system error texts.
#include <string>
#include <string_view>

namespace zelto_core::text {

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// `text` without leading and trailing characters of the Unicode White_Space
// property; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The operating system's description of `error_number`, then " (os error N)".
std::string os_error_text(int error_number);

}  // namespace zelto_core::text
