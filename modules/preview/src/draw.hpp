#pragma once
// A picture as the bytes a terminal draws it from: kitty's graphics protocol,
// iTerm2's inline image, sixel or coloured symbols (the last two by libchafa).
// Each ends with a line feed, so what follows starts on a line of its own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "image.hpp"
#include "method.hpp"

namespace oru::preview {

// Where a picture may go: at most `columns`×`rows` cells, each cell
// `cell_width`×`cell_height` pixels.
struct Box {
  std::uint32_t columns = 80;
  std::uint32_t rows = 12;
  std::uint32_t cell_width = 8;
  std::uint32_t cell_height = 16;
};

// The cells a picture takes: as large as fits the box, its aspect kept, at
// least one cell each way.
struct Cells {
  std::uint32_t columns = 1;
  std::uint32_t rows = 1;
};

Cells fit(std::uint32_t width, std::uint32_t height, const Box& box);

// kitty's graphics protocol, the payload sent in chunks of 4096 Base64
// characters: a png's own bytes (f=100) or RGBA pixels (f=32). kitty scales
// the picture to the cells given (both: given one, it keeps the other side's
// pixels rather than the aspect); it is told not to answer (q=2).
std::string kitty_png(std::string_view png, const Cells& cells);
std::string kitty_rgba(const Rgba& picture, const Cells& cells);

// iTerm2's inline image with the file's own bytes, fitted to the cells.
std::string iterm_image(std::string_view file, const Cells& cells);

// Sixel or symbols drawn by libchafa in the cells; symbols in `colours`.
// The terminal's sequences come from libchafa's database for `environment`.
std::string chafa_image(const Rgba& picture, Method method, const Cells& cells, const Box& box, Colours colours,
                        std::span<const std::string> environment);

// The picture in `file` (its bytes) drawn with `method`: checked by its
// header first, then passed on or decoded; inside tmux, all but symbols in
// its passthrough envelopes. Fails with the reason.
tl::expected<std::string, std::string> draw(std::string_view file, Method method, const Box& box,
                                            std::span<const std::string> environment);

}  // namespace oru::preview
