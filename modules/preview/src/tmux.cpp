/*
 * Rewrites terminal output so that tmux hands it on. tmux_passthrough takes the line feeds off the
 * end, cuts the rest before each ESC that opens a sequence, and gives each piece within TMUX_MOST
 * to append_envelope, which doubles its ESCs.
 */
#include "tmux.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "method.hpp"

namespace oru::preview {

namespace {

void append_envelope(std::string& out, std::string_view bytes) {
  out += "\x1bPtmux;";
  for (const char c : bytes) {
    if (c == '\x1b') {
      out += c;
    }
    out += c;
  }
  out += "\x1b\\";
}

}  // namespace

bool inside_tmux(std::span<const std::string> environment) {
  return !env_value(environment, "TMUX").empty() || env_value(environment, "TERM").starts_with("tmux");
}

tl::expected<std::string, std::string> tmux_passthrough(std::string_view drawn, std::uint32_t rows) {
  while (drawn.ends_with('\n')) {
    drawn.remove_suffix(1);
  }
  std::string out;
  out.reserve(drawn.size() + drawn.size() / 1024 * 16 + rows + 64);
  // A sequence runs up to the next ESC that does not end it; kitty's chunks
  // go one by one.
  while (!drawn.empty()) {
    // Byte 0 is the ESC that opens this piece, so the search starts at 1; an ESC before a
    // backslash is a terminator and stays in the piece.
    std::size_t end = drawn.find('\x1b', 1);
    while (end != std::string_view::npos && end + 1 < drawn.size() && drawn[end + 1] == '\\') {
      end = drawn.find('\x1b', end + 2);
    }
    end = std::min(end, drawn.size());
    if (end > TMUX_MOST) {
      return tl::make_unexpected(fmt::format(
          "too large for tmux's passthrough: one sequence of {} bytes, where tmux passes at most {}", end, TMUX_MOST));
    }
    append_envelope(out, drawn.substr(0, end));
    drawn.remove_prefix(end);
  }
  // Zero rows still get one line feed, since those of `drawn` are gone.
  out.append(std::max<std::uint32_t>(rows, 1), '\n');
  return out;
}

}  // namespace oru::preview
