#include "draw.hpp"

#include <chafa.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <zelto_util/base64.hpp>

#include "tmux.hpp"

namespace oru::preview {

namespace {

constexpr std::size_t KITTY_CHUNK = 4096;

// One escape sequence of kitty's protocol per chunk; only the first carries
// the keys, and every chunk but the last says more follow (m=1).
std::string kitty_chunks(std::string_view keys, std::string_view payload) {
  const std::string text = zelto_util::base64::encode(payload);
  std::string out;
  out.reserve(text.size() + (text.size() / KITTY_CHUNK + 1) * 16 + keys.size() + 2);
  std::size_t at = 0;
  bool first = true;
  do {
    const std::string_view chunk = std::string_view(text).substr(at, KITTY_CHUNK);
    at += chunk.size();
    const bool more = at < text.size();
    out += "\x1b_G";
    if (first) {
      out += keys;
      out += ',';
      first = false;
    }
    out += more ? "m=1;" : "m=0;";
    out += chunk;
    out += "\x1b\\";
  } while (at < text.size());
  out += '\n';
  return out;
}

std::string kitty_size(const Cells& cells) { return fmt::format("c={},r={}", cells.columns, cells.rows); }

// A term info that has what it needs for `method`: the one the environment
// names, completed by libchafa's fallback, and by a sixel terminal's when
// sixel was asked of a terminal the database does not know for it.
ChafaTermInfo* term_info_for(Method method, std::span<const std::string> environment) {
  std::vector<char*> envp = environment_array(environment);
  ChafaTermDb* db = chafa_term_db_get_default();
  ChafaTermInfo* info = chafa_term_db_detect(db, envp.data());
  if (method == Method::Sixel && chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_BEGIN_SIXELS) == FALSE) {
    char foot[] = "TERM=foot";
    char* sixel_env[] = {foot, nullptr};
    ChafaTermInfo* sixel = chafa_term_db_detect(db, sixel_env);
    chafa_term_info_supplement(info, sixel);
    chafa_term_info_unref(sixel);
  }
  ChafaTermInfo* fallback = chafa_term_db_get_fallback_info(db);
  chafa_term_info_supplement(info, fallback);
  chafa_term_info_unref(fallback);
  return info;
}

ChafaCanvasMode canvas_mode(Method method, Colours colours) {
  if (method == Method::Sixel) {
    return CHAFA_CANVAS_MODE_TRUECOLOR;
  }
  switch (colours) {
    case Colours::Direct:
      return CHAFA_CANVAS_MODE_TRUECOLOR;
    case Colours::Indexed256:
      return CHAFA_CANVAS_MODE_INDEXED_240;  // the 16 the user may have themed are left alone
    case Colours::Indexed16:
      return CHAFA_CANVAS_MODE_INDEXED_16;
  }
  return CHAFA_CANVAS_MODE_INDEXED_16;
}

// About what libchafa holds for a canvas: 4 bytes a pixel it works on (cells
// of 8×8 for symbols, the cells' pixels for sixel) and as much again for its
// work and what it prints, and the cells and their colours.
std::size_t chafa_bytes(Method method, const Cells& cells, const Box& box) {
  const std::uint64_t cell_pixels =
      method == Method::Sixel ? std::uint64_t{box.cell_width} * box.cell_height : std::uint64_t{8 * 8};
  const std::uint64_t count = std::uint64_t{cells.columns} * cells.rows;
  return static_cast<std::size_t>(count * cell_pixels * 8 + count * 64);
}

// `picture` at the top left of a clear canvas of `size`, which holds it.
Rgba on_canvas(const Rgba& picture, Size size) {
  Rgba canvas{size.width, size.height, std::vector<std::uint8_t>(std::size_t{size.width} * size.height * 4, 0)};
  const std::size_t row = std::size_t{std::min(picture.width, size.width)} * 4;
  for (std::uint32_t y = 0; y < std::min(picture.height, size.height); ++y) {
    std::memcpy(&canvas.pixels[std::size_t{y} * size.width * 4], &picture.pixels[std::size_t{y} * picture.width * 4],
                row);
  }
  return canvas;
}

}  // namespace

Box bounded(Box box) {
  box.columns = std::clamp<std::uint32_t>(box.columns, 1, MOST_COLUMNS);
  box.rows = std::clamp<std::uint32_t>(box.rows, 1, MOST_ROWS);
  if (box.cell_width < LEAST_CELL.width || box.cell_width > MOST_CELL.width || box.cell_height < LEAST_CELL.height ||
      box.cell_height > MOST_CELL.height) {
    box.cell_width = USUAL_CELL.width;
    box.cell_height = USUAL_CELL.height;
  }
  return box;
}

Cells fit(std::uint32_t width, std::uint32_t height, const Box& box) {
  const double cell_width = std::max<std::uint32_t>(box.cell_width, 1);
  const double cell_height = std::max<std::uint32_t>(box.cell_height, 1);
  // The tightest of: the box's width, its height, the picture's own pixels
  // and the most pixels drawn.
  const double pixels = static_cast<double>(width) * height;
  const double scale = std::min({box.columns * cell_width / width, box.rows * cell_height / height, 1.0,
                                 std::sqrt(static_cast<double>(MOST_DRAWN_PIXELS) / pixels)});
  const auto cells_of = [](double size, std::uint32_t most) {
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(size)), 1,
                                     std::max<std::uint32_t>(most, 1));
  };
  Cells cells;
  cells.columns = cells_of(width * scale / cell_width, box.columns);
  cells.rows = cells_of(height * scale / cell_height, box.rows);
  return cells;
}

Size pixels_of(const Cells& cells, const Box& box) {
  return Size{cells.columns * box.cell_width, cells.rows * box.cell_height};
}

std::string kitty_png(std::string_view png, const Cells& cells) {
  return kitty_chunks(fmt::format("a=T,f=100,q=2,{}", kitty_size(cells)), png);
}

std::string iterm_image(std::string_view file, const Cells& cells) {
  return fmt::format("\x1b]1337;File=inline=1;size={};width={};height={};preserveAspectRatio=1:{}\a\n", file.size(),
                     cells.columns, cells.rows, zelto_util::base64::encode(file));
}

tl::expected<std::string, std::string> chafa_image(const Rgba& picture, Method method, const Cells& cells,
                                                   const Box& box, Colours colours,
                                                   std::span<const std::string> environment) {
  const std::size_t needed = chafa_bytes(method, cells, box);
  if (needed > DRAW_BUDGET) {
    return tl::make_unexpected(
        fmt::format("drawing it in {}×{} cells takes {} MiB, more than the {} MiB a preview may take", cells.columns,
                    cells.rows, (needed + MIB - 1) / MIB, DRAW_BUDGET / MIB));
  }
  ChafaCanvasConfig* config = chafa_canvas_config_new();
  chafa_canvas_config_set_geometry(config, static_cast<gint>(cells.columns), static_cast<gint>(cells.rows));
  chafa_canvas_config_set_cell_geometry(config, static_cast<gint>(box.cell_width), static_cast<gint>(box.cell_height));
  chafa_canvas_config_set_pixel_mode(config,
                                     method == Method::Sixel ? CHAFA_PIXEL_MODE_SIXELS : CHAFA_PIXEL_MODE_SYMBOLS);
  chafa_canvas_config_set_canvas_mode(config, canvas_mode(method, colours));
  ChafaCanvas* canvas = chafa_canvas_new(config);
  chafa_canvas_config_unref(config);
  chafa_canvas_draw_all_pixels(canvas, CHAFA_PIXEL_RGBA8_UNASSOCIATED, picture.pixels.data(),
                               static_cast<gint>(picture.width), static_cast<gint>(picture.height),
                               static_cast<gint>(picture.width * 4));
  ChafaTermInfo* info = term_info_for(method, environment);
  GString* printed = chafa_canvas_print(canvas, info);
  chafa_term_info_unref(info);
  chafa_canvas_unref(canvas);
  std::string out(printed->str, printed->len);
  g_string_free(printed, TRUE);
  // Symbols leave their last colours set; the line feed must not carry them.
  if (method == Method::Symbols) {
    out += "\x1b[0m";
  }
  out += '\n';
  return out;
}

namespace {

tl::expected<std::string, std::string> draw_in(std::string_view file, const Header& header, Method method,
                                               const Cells& cells, const Box& box,
                                               std::span<const std::string> environment) {
  const Size shown = pixels_of(cells, box);
  if (method == Method::Kitty || method == Method::Iterm) {
    // A file no larger than what it shows goes as it is: as many bytes as
    // its pixels would take as RGB at most, so what is sent stays bounded by
    // the cells. iTerm2 draws gifs, which are not decoded here.
    const Size own{header.width, header.height};
    const bool as_is = (shrunk(own, shown) == own && file.size() <= std::uint64_t{shown.width} * shown.height * 3) ||
                       (method == Method::Iterm && header.format == Format::Gif);
    if (as_is && method == Method::Iterm) {
      return iterm_image(file, cells);
    }
    if (as_is && header.format == Format::Png) {
      return kitty_png(file, cells);
    }
  }
  // Decoded no larger than the cells show.
  auto picture = decode(file, shown);
  if (!picture) {
    return tl::make_unexpected(picture.error());
  }
  if (method == Method::Kitty || method == Method::Iterm) {
    auto png = encode_png(std::move(*picture));
    if (!png) {
      return tl::make_unexpected(png.error());
    }
    return method == Method::Kitty ? kitty_png(*png, cells) : iterm_image(*png, cells);
  }
  // libchafa stretches a picture over its canvas; whole cells rarely have
  // the picture's aspect, so it is laid on a clear canvas of their size.
  if (Size{picture->width, picture->height} != shown) {
    picture = on_canvas(*picture, shown);
  }
  return chafa_image(*picture, method, cells, box, choose_colours(environment), environment);
}

}  // namespace

tl::expected<std::string, std::string> draw(std::string_view file, Method method, const Box& asked,
                                            std::span<const std::string> environment) {
  auto header = read_header(file);
  if (!header) {
    return tl::make_unexpected(header.error());
  }
  const Box box = bounded(asked);
  const Cells cells = fit(header->width, header->height, box);
  auto drawn = draw_in(file, *header, method, cells, box, environment);
  if (drawn && method != Method::Symbols && inside_tmux(environment)) {
    return tmux_passthrough(*drawn, cells.rows);
  }
  return drawn;
}

}  // namespace oru::preview
