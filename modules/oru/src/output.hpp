#pragma once
// Writes to the standard streams with plain system calls. A reader that goes
// away early is remembered instead of killing the process.
#include <cstddef>
#include <string>
#include <string_view>

namespace oru::output {

// Erases a line of the terminal: back to its start, then clear to its end.
inline constexpr std::string_view ERASE_LINE = "\r\x1b[K";

// Writes all of `text` to standard output unless it already failed.
void print(std::string_view text);

// Writes all of `text` to standard error.
void print_error(std::string_view text);

// Standard output a piece at a time: text is gathered in one buffer and written
// whenever it passes CHUNK bytes, so a long listing holds no more memory than a
// short one.
class Chunked {
 public:
  static constexpr std::size_t CHUNK = 64 * 1024;

  Chunked() { text_.reserve(2 * CHUNK); }

  // Where the next piece goes.
  std::string& text() { return text_; }

  // Writes what was gathered once it passes CHUNK; called between whole pieces.
  void next() {
    if (text_.size() >= CHUNK) {
      flush();
    }
  }

  // Writes the rest.
  void flush() {
    print(text_);
    text_.clear();
  }

 private:
  std::string text_;
};

// The error number of the failed write to standard output; 0 when none failed.
int stdout_error();

}  // namespace oru::output
