#pragma once
// Text from outside (a gateway, a file name) made safe to show on a terminal
// or in a log line: no control character reaches it raw.
#include <string>
#include <string_view>

namespace zelto_util {

// Appends `text` with every C0 control but TAB, DEL, every C1 control
// (U+0080 to U+009F) and every byte that is not part of valid UTF-8 written
// as "\xNN" (two lower-case hex digits, one per byte), so a line feed or an
// escape sequence inside it can neither end the line nor drive the terminal;
// and the bidirectional controls U+202A to U+202E and U+2066 to U+2069 as
// "\u{NNNN}" (four lower-case hex digits), so a name shows in its real order.
void append_terminal_safe(std::string& out, std::string_view text);

// append_terminal_safe for text of many lines: line feeds stay as they are.
void append_terminal_text(std::string& out, std::string_view text);

// `text` as append_terminal_safe writes it.
std::string terminal_safe(std::string_view text);

// Whether `text` holds a control character or a byte that is not UTF-8 (the
// "\xNN" escapes of terminal_safe; bidirectional controls do not count).
bool has_control(std::string_view text);

// The first character of `text` (not empty): its length in bytes (1 for a
// byte that is not part of valid UTF-8), and whether append_terminal_safe
// writes it as it is (TAB included).
struct LeadingCharacter {
  std::size_t length;
  bool as_is;
};
LeadingCharacter leading_character(std::string_view text);

}  // namespace zelto_util
