#pragma once
// Pictures inside tmux: tmux takes kitty's and iTerm2's sequences for titles
// or drops them, and sixel too; wrapped in its passthrough envelope (DCS
// "tmux;" with every ESC doubled) they reach the terminal outside, when tmux
// has allow-passthrough on, and are dropped whole when it has not.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace oru::preview {

// Whether tmux reads what is written: TMUX in one of its panes, a tmux TERM
// over ssh from one.
bool inside_tmux(std::span<const std::string> environment);

// `drawn` (a picture's sequences and the line feed that ends them) with
// every sequence in envelopes of at most TMUX_ENVELOPE bytes each (tmux drops
// larger ones whole), then `rows` line feeds: tmux does not know that the
// picture took them, and would write the next line over it.
std::string tmux_passthrough(std::string_view drawn, std::uint32_t rows);

// tmux 3.3 drops a sequence of more than 1 MiB.
inline constexpr std::size_t TMUX_ENVELOPE = 256 * 1024;

}  // namespace oru::preview
