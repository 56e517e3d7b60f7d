#pragma once
// Pictures inside tmux: tmux takes kitty's sequence for a title and drops
// sixel; wrapped in its passthrough envelope (DCS "tmux;" with every ESC
// doubled) a sequence reaches the terminal outside, when tmux has
// allow-passthrough on, and is dropped whole when it has not.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace oru::preview {

// Whether tmux reads what is written: TMUX in one of its panes, a tmux TERM
// over ssh from one.
bool inside_tmux(std::span<const std::string> environment);

// tmux 3.3 drops an envelope of 1 MiB or more; one sequence cannot be cut in
// two, since tmux writes its own sequences between envelopes.
inline constexpr std::size_t TMUX_MOST = 1000 * 1000;

// `drawn` (a picture's sequences and the line feed that ends them) with each
// sequence in an envelope of its own, then `rows` line feeds: tmux does not
// know that the picture took them, and would write the next line over it.
// Fails with the reason when a sequence is longer than TMUX_MOST.
tl::expected<std::string, std::string> tmux_passthrough(std::string_view drawn, std::uint32_t rows);

}  // namespace oru::preview
