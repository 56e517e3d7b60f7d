#include "draw.hpp"

#include <chafa.h>

#include <algorithm>
#include <cmath>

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

}  // namespace

Cells fit(std::uint32_t width, std::uint32_t height, const Box& box) {
  // The picture's size in cells at scale 1, then scaled to the tighter side.
  const double columns = static_cast<double>(width) / box.cell_width;
  const double rows = static_cast<double>(height) / box.cell_height;
  const double by_width = box.columns / columns;
  const double by_height = box.rows / rows;
  Cells cells;
  const double scale = std::min(by_width, by_height);
  const auto cells_of = [](double size, std::uint32_t most) {
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(size)), 1,
                                     std::max<std::uint32_t>(most, 1));
  };
  cells.columns = cells_of(columns * scale, box.columns);
  cells.rows = cells_of(rows * scale, box.rows);
  return cells;
}

std::string kitty_png(std::string_view png, const Cells& cells) {
  return kitty_chunks(fmt::format("a=T,f=100,q=2,{}", kitty_size(cells)), png);
}

std::string kitty_rgba(const Rgba& picture, const Cells& cells) {
  const std::string_view pixels(reinterpret_cast<const char*>(picture.pixels.data()), picture.pixels.size());
  return kitty_chunks(fmt::format("a=T,f=32,s={},v={},q=2,{}", picture.width, picture.height, kitty_size(cells)),
                      pixels);
}

std::string iterm_image(std::string_view file, const Cells& cells) {
  return fmt::format("\x1b]1337;File=inline=1;size={};width={};height={};preserveAspectRatio=1:{}\a\n", file.size(),
                     cells.columns, cells.rows, zelto_util::base64::encode(file));
}

std::string chafa_image(const Rgba& picture, Method method, const Cells& cells, const Box& box, Colours colours,
                        std::span<const std::string> environment) {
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
  if (method == Method::Iterm) {
    return iterm_image(file, cells);
  }
  if (method == Method::Kitty && header.format == Format::Png) {
    return kitty_png(file, cells);
  }
  // Decoded no larger than the cells show, where the format allows it.
  auto picture = decode(file, cells.columns * box.cell_width, cells.rows * box.cell_height);
  if (!picture) {
    return tl::make_unexpected(picture.error());
  }
  if (method == Method::Kitty) {
    return kitty_rgba(*picture, cells);
  }
  return chafa_image(*picture, method, cells, box, choose_colours(environment), environment);
}

}  // namespace

tl::expected<std::string, std::string> draw(std::string_view file, Method method, const Box& box,
                                            std::span<const std::string> environment) {
  auto header = read_header(file);
  if (!header) {
    return tl::make_unexpected(header.error());
  }
  const Cells cells = fit(header->width, header->height, box);
  auto drawn = draw_in(file, *header, method, cells, box, environment);
  if (drawn && method != Method::Symbols && inside_tmux(environment)) {
    return tmux_passthrough(*drawn, cells.rows);
  }
  return drawn;
}

}  // namespace oru::preview
