#pragma once
// What every argument grammar shares: a cursor, flag values, integers, and
// standard input as the text of last resort.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fail.hpp"

namespace oru {

// Walks an argument list from left to right.
class ArgCursor {
 public:
  explicit ArgCursor(std::span<const std::string> args) : args_(args) {}
  bool done() const { return pos_ >= args_.size(); }
  // The current argument; advances past it. Only when !done().
  const std::string& take() { return args_[pos_++]; }
  // The current argument without advancing; null when done().
  const std::string* peek() const { return done() ? nullptr : &args_[pos_]; }

 private:
  std::span<const std::string> args_;
  std::size_t pos_ = 0;
};

// The next argument verbatim, even when it begins with "-"; "{flag} needs a value" when none is left.
Result<std::string> next(ArgCursor& cursor, std::string_view flag);

// An optional sign then ASCII digits within the 32-bit range; anything else
// fails with "{flag} needs an integer, got '{value}'".
Result<std::int32_t> parse_i32(std::string_view value, std::string_view flag);

// Every byte of piped standard input; absent for a terminal or a read error.
std::optional<std::string> read_input();

// `input` trimmed of Unicode white space; absent for invalid UTF-8 or nothing
// left after trimming.
std::optional<std::string> input_text(std::string_view input);

// Piped standard input as text: input_text(read_input()).
std::optional<std::string> read_stdin();

}  // namespace oru
