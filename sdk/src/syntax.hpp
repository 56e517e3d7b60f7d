#pragma once
// Strict JSON grammar checks over raw bytes, for what the on-demand reader
// does not check itself: values it skips, the exact place of a syntax fault,
// and escapes in strings taken as raw views.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace keltram_sdk::syntax {

// Deeper nesting is refused rather than followed.
inline constexpr std::size_t MAX_DEPTH = 1024;

// A description and the byte offset it points at.
struct Fault {
  std::string message;
  std::size_t offset = 0;
};

// Checks the one JSON value that starts at `begin` (whitespace before it is
// allowed); returns the offset just past it, or the first fault.
tl::expected<std::size_t, Fault> check_value(std::string_view text, std::size_t begin);

// The first fault of `text` read as a whole document (one value, then only
// whitespace), or nothing when it is well-formed.
std::optional<Fault> check_document(std::string_view text);

// Where `text` comes to hold more than `most` tokens, counted as the on-demand
// reader indexes them before it reads anything (each string, number or literal
// one, each bracket, colon and comma one); nothing when it holds no more.
// Strings are stepped over whole; a malformed text is left for the reader.
std::optional<std::size_t> past_tokens(std::string_view text, std::size_t most);

// Replaces the escapes of a string's content (the bytes between its quotes) by
// what they stand for, in place; the result is never longer. Returns the new
// length, or the fault with its offset counted from `content`.
tl::expected<std::size_t, Fault> unescape_in_place(char* content, std::size_t length);

}  // namespace keltram_sdk::syntax
