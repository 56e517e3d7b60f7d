#pragma once
// Decimal integers as people and headers write them.
#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace zelto_util {

// The value of `text` when it is one or more ASCII digits, after one "+" or
// (for a signed T) one "-", and fits T; nothing else: no blanks, no "0x", no
// second sign.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) {
      return std::nullopt;
    }
  }
  T value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace zelto_util
