#pragma once
// Text from outside (a gateway, a file name) made safe to show on a terminal
// or in a log line: no control character reaches it raw.
#include <string>
#include <string_view>

namespace zelto_util {

// Appends `text` with every C0 control but TAB, DEL, every C1 control
// (U+0080 to U+009F) and every byte that is not part of valid UTF-8 written
// as "\xNN" (two lower-case hex digits, one per byte), so a line feed or an
// escape sequence inside it can neither end the line nor drive the terminal.
void append_terminal_safe(std::string& out, std::string_view text);

// `text` as append_terminal_safe writes it.
std::string terminal_safe(std::string_view text);

// Whether `text` holds anything terminal_safe would escape.
bool has_control(std::string_view text);

}  // namespace zelto_util
