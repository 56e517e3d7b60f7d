#include "arguments.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <zelto_util/utf8.hpp>

#include "files.hpp"

namespace oru {

Result<std::string> next(ArgCursor& cursor, std::string_view flag) {
  if (cursor.done()) {
    return tl::make_unexpected(usage(fmt::format("{} needs a value", flag)));
  }
  return cursor.take();
}

Result<std::int32_t> parse_i32(std::string_view value, std::string_view flag) {
  auto bad = [&] { return tl::make_unexpected(usage(fmt::format("{} needs an integer, got '{}'", flag, value))); };
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  // Parse the magnitude wide so that -2147483648 fits before the sign is applied.
  std::int64_t magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 2147483648LL) {
      return bad();
    }
  }
  const std::int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value > INT32_MAX) {
    return bad();
  }
  return static_cast<std::int32_t>(signed_value);
}

std::optional<std::string> read_input() {
  if (::isatty(STDIN_FILENO)) {
    return std::nullopt;
  }
  auto read = read_whole_fd(STDIN_FILENO);
  if (!read) {
    return std::nullopt;
  }
  return std::move(*read);
}

std::optional<std::string> input_text(std::string_view input) {
  if (!zelto_util::utf8::is_utf8(input)) {
    return std::nullopt;
  }
  const std::string_view trimmed = zelto_util::utf8::trim_white_space(input);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::string> read_stdin() {
  const auto input = read_input();
  return input ? input_text(*input) : std::nullopt;
}

}  // namespace oru
