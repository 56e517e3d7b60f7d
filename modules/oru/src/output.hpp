#pragma once
// Writes to the standard streams with plain system calls. A reader that goes
// away early is remembered instead of killing the process.
#include <string_view>

namespace oru::output {

// Erases a line of the terminal: back to its start, then clear to its end.
inline constexpr std::string_view ERASE_LINE = "\r\x1b[K";

// Writes all of `text` to standard output unless it already failed.
void print(std::string_view text);

// Writes all of `text` to standard error.
void print_error(std::string_view text);

// The error number of the failed write to standard output; 0 when none failed.
int stdout_error();

}  // namespace oru::output
