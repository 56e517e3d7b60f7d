/*
 * Turns single words and piped standard input into values for the argument grammars. A missing or
 * malformed flag value becomes a usage failure that names the flag, while absent input is an empty
 * optional and leaves the message to the caller.
 */
#include "arguments.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <zelto_util/decimal.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/utf8.hpp>

namespace oru {

Result<std::string> next(ArgCursor& cursor, std::string_view flag) {
  // Checked first because take() indexes the list without a bound check.
  if (cursor.done()) {
    return tl::make_unexpected(usage(fmt::format("{} needs a value", flag)));
  }
  return cursor.take();
}

Result<std::int32_t> parse_i32(std::string_view value, std::string_view flag) {
  if (auto number = zelto_util::parse_decimal<std::int32_t>(value)) {
    return *number;
  }
  return tl::make_unexpected(usage(fmt::format("{} needs an integer, got '{}'", flag, value)));
}

std::optional<std::string> read_input() {
  // Reading a terminal would block until the user ended the input by hand.
  if (::isatty(STDIN_FILENO)) {
    return std::nullopt;
  }
  auto read = zelto_util::read_to_end(STDIN_FILENO);
  if (!read) {
    return std::nullopt;
  }
  return std::move(*read);
}

std::optional<std::string> input_text(std::string_view input) {
  const auto text = zelto_util::utf8::trimmed_text(input);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> read_stdin() {
  const auto input = read_input();
  return input ? input_text(*input) : std::nullopt;
}

}  // namespace oru
