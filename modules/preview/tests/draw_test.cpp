#include "draw.hpp"

#include <gtest/gtest.h>
#include <zelto_util/base64.hpp>

#include "pictures.hpp"

using oru::preview::Box;
using oru::preview::Cells;
using oru::preview::fit;
using oru::preview::Method;
using oru_test::BLUE;
using oru_test::Colour;
using oru_test::RED;

namespace {

struct KittyChunk {
  std::string keys;
  std::string payload;
};

// Each "ESC _ G keys ; payload ESC \" of a kitty sequence, in order.
std::vector<KittyChunk> kitty_chunks(std::string_view text) {
  std::vector<KittyChunk> chunks;
  while (text.starts_with("\x1b_G")) {
    const std::size_t semicolon = text.find(';');
    const std::size_t end = text.find("\x1b\\");
    chunks.push_back(
        {std::string(text.substr(3, semicolon - 3)), std::string(text.substr(semicolon + 1, end - semicolon - 1))});
    text.remove_prefix(end + 2);
  }
  EXPECT_EQ(text, "\n");
  return chunks;
}

}  // namespace

TEST(PreviewDraw, FitsTheBoxWithTheAspectKept) {
  struct Case {
    std::uint32_t width, height;
    Box box;
    std::uint32_t columns, rows;
  };
  const Case cases[] = {
      {1024, 1024, {80, 12, 8, 16}, 24, 12},  // a square is as wide as two rows are high
      {1024, 256, {80, 12, 8, 16}, 80, 10},   {10, 10, {80, 12, 8, 16}, 24, 12},  // small pictures grow to the box
      {1, 8192, {80, 12, 8, 16}, 1, 12},                                          // never less than one cell
      {1000, 1000, {20, 40, 10, 10}, 20, 20}, {1000, 1000, {0, 0, 8, 16}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const Cells cells = fit(c.width, c.height, c.box);
    EXPECT_EQ(cells.columns, c.columns);
    EXPECT_EQ(cells.rows, c.rows);
  }
}

TEST(PreviewDraw, KittyGetsThePngInChunksThatDecodeToItsBytes) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  for (const Case& c : {Case{3, 1}, Case{3072, 1}, Case{3073, 2}, Case{10000, 4}}) {
    SCOPED_TRACE(c.size);
    std::string png(c.size, '\0');
    for (std::size_t i = 0; i < png.size(); ++i) {
      png[i] = static_cast<char>(i * 7);
    }
    const auto chunks = kitty_chunks(oru::preview::kitty_png(png, {.columns = 30, .rows = 9}));
    ASSERT_EQ(chunks.size(), c.chunks);
    std::string text;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::string keys = i == 0 ? "a=T,f=100,q=2,c=30,r=9," : "";
      keys += i + 1 < chunks.size() ? "m=1" : "m=0";
      EXPECT_EQ(chunks[i].keys, keys);
      EXPECT_LE(chunks[i].payload.size(), 4096u);
      text += chunks[i].payload;
    }
    EXPECT_EQ(zelto_util::base64::decode(text).value_or(""), png);
  }
}

TEST(PreviewDraw, OtherFormatsReachKittyAsPixels) {
  const std::string jpeg = oru_test::jpeg_of(64, 32, RED, BLUE);
  const auto drawn = oru::preview::draw(jpeg, Method::Kitty, {40, 10, 8, 16}, {});
  ASSERT_TRUE(drawn) << drawn.error();
  const auto chunks = kitty_chunks(*drawn);
  ASSERT_FALSE(chunks.empty());
  EXPECT_TRUE(chunks[0].keys.starts_with("a=T,f=32,s=64,v=32,q=2,c=40,r=10,")) << chunks[0].keys;
  std::string text;
  for (const auto& chunk : chunks) {
    text += chunk.payload;
  }
  EXPECT_EQ(zelto_util::base64::decode(text).value_or("").size(), 64u * 32 * 4);
}

TEST(PreviewDraw, ITermGetsTheFileItself) {
  EXPECT_EQ(oru::preview::iterm_image("GIF89a", {.columns = 12, .rows = 6}),
            "\x1b]1337;File=inline=1;size=6;width=12;height=6;preserveAspectRatio=1:R0lGODlh\a\n");
}

TEST(PreviewDraw, ChafaDrawsSixelAndColouredSymbols) {
  const std::string png = oru_test::png_of(32, 32, RED, BLUE);
  const auto sixel = oru::preview::draw(png, Method::Sixel, {20, 5, 8, 16}, std::vector<std::string>{"TERM=xterm"});
  ASSERT_TRUE(sixel) << sixel.error();
  EXPECT_TRUE(sixel->starts_with("\x1bP")) << sixel->substr(0, 10);
  EXPECT_TRUE(sixel->ends_with("\x1b\\\n"));

  // Red in the 240 colours chafa uses of the 256 is colour 196.
  const auto symbols =
      oru::preview::draw(png, Method::Symbols, {20, 5, 8, 16}, std::vector<std::string>{"TERM=xterm-256color"});
  ASSERT_TRUE(symbols) << symbols.error();
  EXPECT_NE(symbols->find("5;196m"), std::string::npos) << *symbols;
  EXPECT_TRUE(symbols->ends_with("\x1b[0m\n"));
  const auto direct = oru::preview::draw(png, Method::Symbols, {20, 5, 8, 16},
                                         std::vector<std::string>{"TERM=xterm-256color", "COLORTERM=truecolor"});
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_NE(direct->find("2;255;0;0m"), std::string::npos) << *direct;
  EXPECT_NE(direct->find("2;0;0;255m"), std::string::npos) << *direct;
}

TEST(PreviewDraw, AFileThatCannotBeDrawnSaysWhy) {
  const std::string png = oru_test::png_of(8, 8, RED, BLUE);
  for (Method method : {Method::Kitty, Method::Iterm, Method::Sixel, Method::Symbols}) {
    SCOPED_TRACE(oru::preview::method_name(method));
    const auto drawn = oru::preview::draw("not a picture", method, {}, {});
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error(), "not a png, jpeg, webp or gif image");
  }
  const auto cut = oru::preview::draw(png.substr(0, png.size() - 20), Method::Symbols, {}, {});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("cannot decode the png")) << cut.error();
}
