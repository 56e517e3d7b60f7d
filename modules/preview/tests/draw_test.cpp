/*
 * Checks how a picture becomes terminal output, from sizes to finished sequences. The first tests
 * pin the arithmetic: how many cells a picture takes in a box, how a box is bounded, and when a
 * canvas is refused for its memory. The next ones take kitty and iTerm2 output apart again and
 * compare the decoded payload with the bytes that went in. The last ones run draw on whole files,
 * with the environment passed in as a list, and look at its sequences, colours and error messages.
 */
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
  // Base64 holds neither a semicolon nor an ESC, so the first of each marks where the keys and the
  // payload end. The 3 skips ESC, _ and G.
  while (text.starts_with("\x1b_G")) {
    const std::size_t semicolon = text.find(';');
    const std::size_t end = text.find("\x1b\\");
    chunks.push_back(
        {std::string(text.substr(3, semicolon - 3)), std::string(text.substr(semicolon + 1, end - semicolon - 1))});
    text.remove_prefix(end + 2);
  }
  // After the last chunk a single line feed must be left; anything else means that the loop
  // stopped at text it could not read as a chunk.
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
  // The box is columns, rows, then a cell's width and height in pixels. 80×12 cells of 8×16 are
  // 640×192 pixels, so 1024×1024 shrinks to 192×192, which is 24 columns and 12 rows; 1024×256 is
  // held by the width instead, at 640×160, or 80×10.
  const Case cases[] = {
      {1024, 1024, {80, 12, 8, 16}, 24, 12},  // a square is as wide as two rows are high
      {1024, 256, {80, 12, 8, 16}, 80, 10},       {10, 10, {80, 12, 8, 16}, 1, 1},    // never past its own pixels
      {64, 48, {1000, 500, 8, 16}, 8, 3},         {1, 8192, {80, 12, 8, 16}, 1, 12},  // never less than one cell
      {1000, 1000, {20, 40, 10, 10}, 20, 20},     {1000, 1000, {0, 0, 8, 16}, 1, 1},
      {8192, 8192, {1000, 500, 8, 16}, 256, 128},  // 2048×2048 pixels at most
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const Cells cells = fit(c.width, c.height, c.box);
    EXPECT_EQ(cells.columns, c.columns);
    EXPECT_EQ(cells.rows, c.rows);
  }
}

TEST(PreviewDraw, TheBoxIsBoundedWhateverTheTerminalSays) {
  struct Case {
    Box asked, bounded;
  };
  const Case cases[] = {
      {{80, 12, 10, 20}, {80, 12, 10, 20}},
      {{65535, 32767, 1, 1}, {1000, 500, 8, 16}},  // a terminal of 65535×65535 cells and pixels
      {{0, 0, 0, 0}, {1, 1, 8, 16}},
      {{200, 50, 65535, 20}, {200, 50, 8, 16}},
      {{200, 50, 4, 8}, {200, 50, 4, 8}},
      {{200, 50, 64, 129}, {200, 50, 8, 16}},
  };
  // Columns and rows are held to 1 to 1000 and 1 to 500. The cell size is kept or replaced as a
  // pair: 65535×20 becomes 8×16 although a height of 20 passes in the first case, and 64×129
  // becomes 8×16 too.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.asked.columns << "x" << c.asked.rows << " of " << c.asked.cell_width << "x"
                                    << c.asked.cell_height);
    const Box box = oru::preview::bounded(c.asked);
    EXPECT_EQ(box.columns, c.bounded.columns);
    EXPECT_EQ(box.rows, c.bounded.rows);
    EXPECT_EQ(box.cell_width, c.bounded.cell_width);
    EXPECT_EQ(box.cell_height, c.bounded.cell_height);
  }
}

TEST(PreviewDraw, ACanvasPastTheBudgetIsRefusedBeforeLibchafaSeesIt) {
  // One pixel is enough, because the cost comes from the canvas: 1000×500 cells of 64×128 are
  // 64000×64000 pixels, and the 31281 MiB in the message is about 8 bytes for each.
  oru::preview::Rgba picture{1, 1, {255, 0, 0, 255}};
  const auto sixel = oru::preview::chafa_image(picture, Method::Sixel, {1000, 500}, {1000, 500, 64, 128},
                                               oru::preview::Colours::Direct, {});
  ASSERT_FALSE(sixel);
  EXPECT_EQ(sixel.error(), "drawing it in 1000×500 cells takes 31281 MiB, more than the 64 MiB a preview may take");
  const auto symbols = oru::preview::chafa_image(picture, Method::Symbols, {1000, 500}, {1000, 500, 8, 16},
                                                 oru::preview::Colours::Direct, {});
  ASSERT_FALSE(symbols);
  EXPECT_TRUE(symbols.error().starts_with("drawing it in 1000×500 cells takes")) << symbols.error();
  // The same picture passes with 5000 cells in place of 500000, so the refusals above are due to
  // the size alone.
  EXPECT_TRUE(oru::preview::chafa_image(picture, Method::Symbols, {100, 50}, {100, 50, 8, 16},
                                        oru::preview::Colours::Direct, {}));
}

TEST(PreviewDraw, KittyGetsThePngInChunksThatDecodeToItsBytes) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  // 3072 bytes are exactly 4096 Base64 characters, the most a chunk may carry, so 3073 need a
  // second chunk; 10000 are three full chunks and 784 bytes.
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
      // Only the first chunk carries the picture's keys. The others have just m, which is 1 while
      // more chunks follow and 0 on the last.
      std::string keys = i == 0 ? "a=T,f=100,q=2,c=30,r=9," : "";
      keys += i + 1 < chunks.size() ? "m=1" : "m=0";
      EXPECT_EQ(chunks[i].keys, keys);
      EXPECT_LE(chunks[i].payload.size(), 4096u);
      text += chunks[i].payload;
    }
    // The chunks' texts can be joined before decoding because 3072 is a multiple of 3, so padding
    // appears only at the very end. A failed decode gives an empty string, which differs from
    // `png`.
    EXPECT_EQ(zelto_util::base64::decode(text).value_or(""), png);
  }
}

// The Base64 payload of a kitty sequence, its keys checked on the way.
std::string kitty_png_of(const std::string& drawn, std::string_view keys) {
  const auto chunks = kitty_chunks(drawn);
  std::string text;
  for (const auto& chunk : chunks) {
    text += chunk.payload;
  }
  EXPECT_FALSE(chunks.empty());
  // EXPECT_FALSE does not stop the function, so emptiness is tested again before chunks[0] is
  // read. `keys` is only a prefix, as m comes after it.
  EXPECT_TRUE(!chunks.empty() && chunks[0].keys.starts_with(keys)) << (chunks.empty() ? "" : chunks[0].keys);
  return zelto_util::base64::decode(text).value_or("");
}

TEST(PreviewDraw, KittyAndITermGetAPngOfTheSizeShownUnlessTheFileIsNoLarger) {
  const Box box{80, 12, 8, 16};  // 640×192 pixels
  struct Case {
    const char* name;
    std::string file;
    bool as_is;  // sent as it is where the terminal takes its format (kitty: png only)
    oru::preview::Size sent;
    std::string keys;
  };
  // Its first 33 bytes are the 8 of the png signature and the 25 of the IHDR chunk, so the padded
  // case can put a chunk of 16384 bytes right after the header. The 64×32 pixels take only 8192
  // bytes as RGBA.
  const std::string small_png = oru_test::png_of(64, 32, RED, BLUE);
  const Case cases[] = {
      {"a small png", small_png, true, {64, 32}, "a=T,f=100,q=2,c=8,r=2,"},
      {"a small jpeg", oru_test::jpeg_of(64, 32, RED, BLUE), true, {64, 32}, "a=T,f=100,q=2,c=8,r=2,"},
      {"a large png", oru_test::flat_png(2048, 1024, RED), false, {384, 192}, "a=T,f=100,q=2,c=48,r=12,"},
      {"a large webp", oru_test::webp_of(1024, 1024, RED, BLUE), false, {192, 192}, "a=T,f=100,q=2,c=24,r=12,"},
      // Few pixels, but far more bytes than they take.
      {"a padded png",
       small_png.substr(0, 33) + std::string("\0\0\x40\0zzzz", 8) + std::string(16384, 'z') + "zzzz" +
           small_png.substr(33),
       false,
       {64, 32},
       "a=T,f=100,q=2,c=8,r=2,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Method method : {Method::Kitty, Method::Iterm}) {
      const auto drawn = oru::preview::draw(c.file, method, box, {});
      ASSERT_TRUE(drawn) << drawn.error();
      std::string png;
      if (method == Method::Kitty) {
        png = kitty_png_of(*drawn, c.keys);
      } else {
        const std::size_t colon = drawn->find(':');
        // The payload lies between the first colon and the closing BEL and line feed; the 3 counts
        // the colon and those two.
        png = zelto_util::base64::decode(drawn->substr(colon + 1, drawn->size() - colon - 3)).value_or("");
      }
      // iTerm2 takes the small jpeg unchanged, but kitty takes only png, so there the jpeg goes on
      // to the checks below as a new 64×32 png.
      if (c.as_is && (method == Method::Iterm || c.file == small_png)) {
        EXPECT_EQ(png, c.file);
        continue;
      }
      const auto header = oru::preview::read_header(png);
      ASSERT_TRUE(header) << header.error();
      EXPECT_EQ(header->format, oru::preview::Format::Png);
      EXPECT_EQ(header->width, c.sent.width);
      EXPECT_EQ(header->height, c.sent.height);
      // What is sent is bounded by the cells: 4 bytes for each of their pixels.
      EXPECT_LE(drawn->size(), 4u * 640 * 192);
    }
  }
  // A gif goes to iTerm2 as it is, the one terminal that draws it.
  const std::string gif("GIF89a\x01\x00\x01\x00", 10);
  // These ten bytes are just the signature and a size of 1×1. That is enough, since a gif is
  // passed on without being decoded.
  EXPECT_EQ(oru::preview::draw(gif, Method::Iterm, box, {}).value_or(""), oru::preview::iterm_image(gif, {1, 1}));
}

TEST(PreviewDraw, ITermGetsTheFileItself) {
  // `size` counts the file's bytes before Base64, while `width` and `height` are in cells.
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
  // The match leaves out what comes before the 5, so red may be set as foreground or as
  // background.
  EXPECT_NE(symbols->find("5;196m"), std::string::npos) << *symbols;
  EXPECT_TRUE(symbols->ends_with("\x1b[0m\n"));
  // TERM is the same as before: choose_colours looks at COLORTERM first, so truecolor wins over
  // the 256 in TERM.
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
  // Losing 20 bytes removes the 12-byte IEND chunk and the end of the one before it. The header
  // stays whole, so the failure comes from decoding and names the format, unlike the message
  // above.
  const auto cut = oru::preview::draw(png.substr(0, png.size() - 20), Method::Symbols, {}, {});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("cannot decode the png")) << cut.error();
}
