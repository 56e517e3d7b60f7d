#pragma once
// JSON string literals, written once for the client library's writer and the
// program's own JSON lines.
#include <string>
#include <string_view>

namespace zelto_util {

// Appends `text` quoted: quote, backslash and control characters escaped ("/"
// and non-ASCII as they are); a byte sequence that is not UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zelto_util
