#include "tmux.hpp"

#include <algorithm>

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

std::string tmux_passthrough(std::string_view drawn, std::uint32_t rows) {
  while (drawn.ends_with('\n')) {
    drawn.remove_suffix(1);
  }
  std::string out;
  out.reserve(drawn.size() + drawn.size() / 1024 * 16 + rows + 64);
  // One envelope for each sequence (up to the next ESC that does not end
  // one), so kitty's chunks go one by one; a longer sequence is cut, and the
  // terminal outside gets the pieces back to back.
  while (!drawn.empty()) {
    std::size_t end = drawn.find('\x1b', 1);
    while (end != std::string_view::npos && end + 1 < drawn.size() && drawn[end + 1] == '\\') {
      end = drawn.find('\x1b', end + 2);
    }
    end = std::min(end == std::string_view::npos ? drawn.size() : end, TMUX_ENVELOPE);
    append_envelope(out, drawn.substr(0, end));
    drawn.remove_prefix(end);
  }
  out.append(std::max<std::uint32_t>(rows, 1), '\n');
  return out;
}

}  // namespace oru::preview
