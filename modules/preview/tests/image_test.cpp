/*
 * Checks that encoded pictures come out of read_header and decode with the right format, size and
 * colours, or with the reason they were refused. Each table row holds bytes built in memory,
 * mostly by the encoders of pictures.hpp, and what should come back. read_header is tried alone
 * first, then decode on small files, scaled ones, CMYK, costly ones and broken ones. Both return
 * either a value or an error, so a test asserts which it has before reading it.
 */
#include "image.hpp"

#include <gtest/gtest.h>

#include "pictures.hpp"

using oru::preview::decode;
using oru::preview::Format;
using oru::preview::read_header;
using oru_test::BLUE;
using oru_test::Colour;
using oru_test::RED;

namespace {

// A png whose header claims `width`×`height` and holds nothing after it.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  // The 16 bytes are the 8 of the signature, the chunk length 13 in four bytes, and the chunk's
  // name.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Png stores numbers with the highest byte first: 8193 is 0x2001, so it goes out as 00 00 20 01.
  for (std::uint32_t side : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes += static_cast<char>((side >> shift) & 0xff);
    }
  }
  // Bit depth 8, colour type 6 (RGBA) and zeros for compression, filter and interlace end the
  // chunk's data. Its checksum is left out, so the whole is 29 bytes.
  return bytes + std::string("\x08\x06\0\0\0", 5);
}

}  // namespace

TEST(PreviewImage, HeadersGiveFormatAndSizeOrTheReason) {
  struct Case {
    const char* name;
    std::string bytes;
    Format format;
    std::uint32_t width, height;
    std::string error;  // empty: read
  };
  // Gif sizes have the low byte first: \x40\x01 is 0x0140, or 320. A side of 8192 is still read
  // and 8193 is refused, however short the other side. The cut png keeps 20 bytes, so it ends
  // after the width and before the height.
  const Case cases[] = {
      {"png", oru_test::png_of(3, 2, RED, BLUE), Format::Png, 3, 2, ""},
      {"jpeg", oru_test::jpeg_of(17, 9, RED, BLUE), Format::Jpeg, 17, 9, ""},
      {"webp", oru_test::webp_of(5, 7, RED, BLUE), Format::Webp, 5, 7, ""},
      {"gif", std::string("GIF89a\x40\x01\xf0\x00", 10), Format::Gif, 320, 240, ""},
      {"largest", png_header(8192, 8192), Format::Png, 8192, 8192, ""},
      {"too wide", png_header(8193, 10), Format::Png, 0, 0, "the png is 8193×10 pixels, more than 8192×8192"},
      {"too tall", std::string("GIF87a\x01\x00\xff\xff", 10), Format::Gif, 0, 0,
       "the gif is 1×65535 pixels, more than 8192×8192"},
      {"empty", png_header(0, 4), Format::Png, 0, 0, "the png is 0×4 pixels"},
      {"png cut", png_header(4, 4).substr(0, 20), Format::Png, 0, 0, "the png header is cut short"},
      {"jpeg cut", std::string("\xff\xd8\xff\xe0", 4), Format::Jpeg, 0, 0,
       "not a readable jpeg: JPEG datastream contains no image"},
      {"webp cut", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), Format::Webp, 0, 0, "not a readable webp"},
      {"text", "<svg/>", Format::Png, 0, 0, "not a png, jpeg, webp or gif image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = read_header(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(header) << header.error();
      EXPECT_EQ(header->format, c.format);
      EXPECT_EQ(header->width, c.width);
      EXPECT_EQ(header->height, c.height);
    } else {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error(), c.error);
    }
  }
}

TEST(PreviewImage, DecodesEachFormatToItsColours) {
  struct Case {
    const char* name;
    std::string bytes;
    int tolerance;  // jpeg is lossy
  };
  const Case cases[] = {{"png", oru_test::png_of(16, 8, RED, BLUE), 0},
                        {"jpeg", oru_test::jpeg_of(16, 8, RED, BLUE), 40},
                        {"webp", oru_test::webp_of(16, 8, RED, BLUE), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = decode(c.bytes);
    ASSERT_TRUE(picture) << picture.error();
    ASSERT_EQ(picture->width, 16u);
    ASSERT_EQ(picture->height, 8u);
    ASSERT_EQ(picture->pixels.size(), 16u * 8 * 4);
    // Pixels lie row after row, four bytes each in the order red, green, blue, alpha: blue at (14,
    // 4) is byte (4 * 16 + 14) * 4 + 2 = 314.
    const auto at = [&](std::uint32_t x, std::uint32_t y, int channel) {
      return static_cast<int>(picture->pixels[(y * 16 + x) * 4 + static_cast<std::uint32_t>(channel)]);
    };
    // Red ends and blue begins at column 8; columns 1 and 14 stay clear of that edge, where a jpeg
    // may mix the two.
    EXPECT_NEAR(at(1, 4, 0), 255, c.tolerance);
    EXPECT_NEAR(at(1, 4, 2), 0, c.tolerance);
    EXPECT_NEAR(at(14, 4, 0), 0, c.tolerance);
    EXPECT_NEAR(at(14, 4, 2), 255, c.tolerance);
    EXPECT_EQ(at(14, 4, 3), 255);
  }
}

TEST(PreviewImage, DecodedNoLargerThanShownWithTheColoursKept) {
  struct Picture {
    const char* name;
    std::string bytes;
    int tolerance;  // jpeg is lossy, and scaled by libjpeg first
    bool halves;    // red and blue, else all red
  };
  const Picture pictures[] = {
      {"png", oru_test::png_of(512, 256, RED, BLUE), 0, true},
      {"interlaced png", oru_test::flat_png(512, 256, RED, 8, true), 0, false},
      {"16-bit png", oru_test::flat_png(512, 256, RED, 16), 0, false},
      {"jpeg", oru_test::jpeg_of(512, 256, RED, BLUE), 40, true},
      {"webp", oru_test::webp_of(512, 256, RED, BLUE), 2, true},
  };
  struct Case {
    oru::preview::Size most, out;
  };
  // The picture keeps its 2:1 shape inside the box: 64×10 is limited by its height, giving 512 *
  // 10 / 256 = 20 columns, and 301×256 by its width, giving 150.5 rows, rounded to 151. In a 1×1
  // box the height would be half a pixel and still comes out as 1.
  const Case cases[] = {
      {{0, 0}, {512, 256}},        // any size will do
      {{1000, 1000}, {512, 256}},  // never larger than the picture
      {{100, 50}, {100, 50}},     {{64, 10}, {20, 10}}, {{301, 256}, {301, 151}}, {{1, 1}, {1, 1}},
  };
  for (const Picture& p : pictures) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << p.name << " in " << c.most.width << "x" << c.most.height);
      const auto picture = decode(p.bytes, c.most);
      ASSERT_TRUE(picture) << picture.error();
      ASSERT_EQ(picture->width, c.out.width);
      ASSERT_EQ(picture->height, c.out.height);
      ASSERT_EQ(picture->pixels.size(), std::size_t{c.out.width} * c.out.height * 4);
      const auto at = [&](std::uint32_t x, int channel) {
        return static_cast<int>(
            picture->pixels[(c.out.height / 2 * c.out.width + x) * 4 + static_cast<std::uint32_t>(channel)]);
      };
      EXPECT_EQ(at(0, 3), 255);
      // One column covers red and blue alike, so its red is (255 + 0) / 2 = 127.5; the extra 1 in
      // the tolerance allows for rounding either way.
      if (p.halves && c.out.width == 1) {
        EXPECT_NEAR(at(0, 0), 128, p.tolerance + 1);  // the mean of both halves
      } else {
        EXPECT_NEAR(at(0, 0), 255, p.tolerance);
      }
      // A single column has no blue end to look at, and the flat pictures have no blue at all.
      if (p.halves && c.out.width > 2) {
        EXPECT_NEAR(at(c.out.width - 1, 2), 255, p.tolerance);
      }
    }
  }
}

TEST(PreviewImage, CmykJpegsAreDrawnInTheirColours) {
  struct Case {
    const char* name;
    oru_test::Ink ink;
    bool adobe;
    Colour colour;
  };
  // Ink takes light away: full magenta and yellow leave red, full cyan and magenta leave blue. The
  // flag says whether the file stores its values inverted under Adobe's marker; the decoded colour
  // must come out right both ways.
  const Case cases[] = {
      {"red, as Adobe writes it", {0, 255, 255, 0}, true, RED},
      {"blue, as others write it", {255, 255, 0, 0}, false, BLUE},
      {"black ink", {0, 0, 0, 255}, true, {0, 0, 0}},
      {"no ink", {0, 0, 0, 0}, false, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = decode(oru_test::cmyk_jpeg_of(32, 16, c.ink, c.adobe), {16, 8});
    ASSERT_TRUE(picture) << picture.error();
    ASSERT_EQ(picture->width, 16u);
    // The middle pixel, at byte 288. The pointer reaches into picture and is valid only as long as
    // that lives.
    const std::uint8_t* pixel = &picture->pixels[(4 * 16 + 8) * 4];
    EXPECT_NEAR(pixel[0], c.colour.r, 8);
    EXPECT_NEAR(pixel[1], c.colour.g, 8);
    EXPECT_NEAR(pixel[2], c.colour.b, 8);
    EXPECT_EQ(pixel[3], 255);
  }
}

TEST(PreviewImage, PicturesThatWouldCostMoreThanTheBudgetAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The webp's pixels alone take 8192 * 8192 * 4 bytes, 256 MiB. The first jpeg has 1.5 samples a
  // pixel, its chroma being halved both ways, at two bytes a coefficient: 192 MiB. At 2048×2048
  // that falls to 12 MiB, and 256 scans are still allowed, so the block count decides. The 16×16
  // jpeg is stopped by its number of scans alone.
  const Case cases[] = {
      // libwebp holds a lossless picture whole before it scales it.
      {"lossless webp", oru_test::webp_8192_lossless(),
       "decoding a lossless webp of 8192×8192 pixels takes 258 MiB, more than the 64 MiB a preview may take"},
      // A progressive jpeg is held whole as coefficients, at whatever scale it is shown.
      {"progressive jpeg", oru_test::progressive_jpeg_bomb(8192, 8192, 16),
       "decoding a progressive jpeg of 8192×8192 pixels takes 193 MiB, more than the 64 MiB a preview may take"},
      // Small enough to hold, but 256 passes over 2048×2048 pixels.
      {"many scans", oru_test::progressive_jpeg_bomb(2048, 2048, 256),
       "cannot decode the jpeg: its scans decode more than 16777216 blocks"},
      {"more scans", oru_test::progressive_jpeg_bomb(16, 16, 300), "cannot decode the jpeg: more than 256 scans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = decode(c.bytes, {640, 192});
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), c.error);
  }
  // Not interlaced, a png is decoded a row at a time.
  const auto rows = decode(oru_test::flat_png(4096, 2048, BLUE, 16), {640, 192});
  ASSERT_TRUE(rows) << rows.error();
  // The height is the limit: 4096 * 192 / 2048 = 384 columns.
  EXPECT_EQ(rows->width, 384u);
  // Interlaced rows come in passes over the whole picture, held whole; past
  // the budget, the first pass (512×512 here) is read when it covers the size
  // shown, and the picture refused when it does not.
  const std::string interlaced = oru_test::flat_png(4096, 4096, BLUE, 16, true);
  // Fitted into 640×192 the square becomes 192×192, which the 512×512 first pass covers; the
  // 1000×1000 asked for next is more than it holds.
  const auto first = decode(interlaced, {640, 192});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->width, 192u);
  EXPECT_EQ(first->pixels[2], 255);
  const auto refused = decode(interlaced, {1000, 1000});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "decoding an interlaced png of 4096×4096 pixels takes 84 MiB, more than the 64 MiB a preview may take");
}

TEST(PreviewImage, TruncatedOrHostileFilesFailWithAReason) {
  const std::string png = oru_test::png_of(64, 64, RED, BLUE);
  const std::string jpeg = oru_test::jpeg_of(64, 64, RED, BLUE);
  const std::string webp = oru_test::webp_of(64, 64, RED, BLUE);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The jpeg's first 300 bytes end among its tables, before any picture data. The oversized png
  // swaps its first 33 bytes, the signature and the whole IHDR chunk, for the made-up header.
  // read_header accepts a gif, but decode turns it down.
  const Case cases[] = {
      {"png cut", png.substr(0, png.size() / 2), "cannot decode the png: the file is cut short"},
      {"jpeg cut", jpeg.substr(0, 300), "not a readable jpeg: "},
      {"webp cut", webp.substr(0, webp.size() / 2), "not a readable webp"},
      // The header's size is checked before a single pixel is decoded.
      {"png too large", png_header(100000, 100000) + png.substr(33),
       "the png is 100000×100000 pixels, more than 8192×8192"},
      {"gif", std::string("GIF89a\x01\x00\x01\x00", 10), "gif images can only be drawn by iTerm2 here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = decode(c.bytes);
    ASSERT_FALSE(picture);
    // Only the start is compared, since libjpeg's own words follow the jpeg's reason.
    EXPECT_TRUE(picture.error().starts_with(c.error)) << picture.error();
  }
}
