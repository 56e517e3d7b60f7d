#pragma once
// tmux's passthrough envelopes (ESC P tmux; … ESC \, every ESC inside
// doubled) opened again, for tests.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace oru_test {

// The contents of the envelopes at the start of `text`, joined; what follows
// the last one is left in `text`. None when an envelope is not closed, holds
// a single ESC or holds more than `most` bytes before its ESCs were doubled.
inline std::optional<std::string> tmux_unwrapped(std::string_view& text, std::size_t most) {
  std::string inner;
  while (text.starts_with("\x1bPtmux;")) {
    text.remove_prefix(7);
    std::size_t size = 0;
    for (;; ++size) {
      if (text.starts_with("\x1b\\")) {
        text.remove_prefix(2);
        break;
      }
      if (text.empty() || size == most || (text[0] == '\x1b' && !text.starts_with("\x1b\x1b"))) {
        return std::nullopt;
      }
      inner += text[0];
      text.remove_prefix(text[0] == '\x1b' ? 2 : 1);
    }
  }
  return inner;
}

}  // namespace oru_test
