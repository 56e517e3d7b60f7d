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

// A terminal says what it likes about its size: more cells than this are
// taken as this many, and a cell size outside these bounds (0: not told) as
// the common 8×16 pixels.
inline constexpr std::uint32_t MOST_COLUMNS = 1000;
inline constexpr std::uint32_t MOST_ROWS = 500;
inline constexpr Size LEAST_CELL{4, 8};
inline constexpr Size MOST_CELL{64, 128};
inline constexpr Size USUAL_CELL{8, 16};

// The most pixels a picture is drawn in (2048×2048): what is decoded, sent
// and drawn is bounded by it, whatever the terminal says.
inline constexpr std::uint64_t MOST_DRAWN_PIXELS = 2048 * 2048;

// What libchafa may take for one picture; its allocator aborts the process
// where it cannot have what it asks, so the canvas is checked first.
inline constexpr std::size_t DRAW_BUDGET = 64 * MIB;

// `box` within the bounds above.
Box bounded(Box box);

// The cells a picture takes: as large as fits the box, its aspect kept, at
// least one cell each way, but never larger than its own pixels nor past
// MOST_DRAWN_PIXELS.
struct Cells {
  std::uint32_t columns = 1;
  std::uint32_t rows = 1;
};

Cells fit(std::uint32_t width, std::uint32_t height, const Box& box);

// The pixels of `cells` in `box`'s cells: what a picture drawn there shows.
Size pixels_of(const Cells& cells, const Box& box);

// kitty's graphics protocol, the payload sent in chunks of 4096 Base64
// characters: a png (f=100). kitty scales the picture to the cells given
// (both: given one, it keeps the other side's pixels rather than the
// aspect); it is told not to answer (q=2).
std::string kitty_png(std::string_view png, const Cells& cells);

// iTerm2's inline image with a file's bytes, fitted to the cells.
std::string iterm_image(std::string_view file, const Cells& cells);

// Sixel or symbols drawn by libchafa in the cells; symbols in `colours`.
// The terminal's sequences come from libchafa's database for `environment`.
// Fails, without calling libchafa, when the canvas would take more than
// DRAW_BUDGET.
tl::expected<std::string, std::string> chafa_image(const Rgba& picture, Method method, const Cells& cells,
                                                   const Box& box, Colours colours,
                                                   std::span<const std::string> environment);

// The picture in `file` (its bytes) drawn with `method` in `box` (bounded
// first): checked by its header, then passed on as it is when it has no more
// pixels and few more bytes than the cells show (a png for kitty, any picture
// for iTerm2, which alone gets gifs), else decoded at the size shown, and
// sent as a png made at that size or drawn by libchafa; inside tmux, all but
// symbols in its passthrough envelopes. Fails with the reason.
tl::expected<std::string, std::string> draw(std::string_view file, Method method, const Box& box,
                                            std::span<const std::string> environment);

}  // namespace oru::preview
