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
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t side : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes += static_cast<char>((side >> shift) & 0xff);
    }
  }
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
    const auto at = [&](std::uint32_t x, std::uint32_t y, int channel) {
      return static_cast<int>(picture->pixels[(y * 16 + x) * 4 + static_cast<std::uint32_t>(channel)]);
    };
    EXPECT_NEAR(at(1, 4, 0), 255, c.tolerance);
    EXPECT_NEAR(at(1, 4, 2), 0, c.tolerance);
    EXPECT_NEAR(at(14, 4, 0), 0, c.tolerance);
    EXPECT_NEAR(at(14, 4, 2), 255, c.tolerance);
    EXPECT_EQ(at(14, 4, 3), 255);
  }
}

TEST(PreviewImage, AJpegIsDecodedAtTheSmallestScaleThatCoversTheWish) {
  const std::string jpeg = oru_test::jpeg_of(512, 256, RED, BLUE);
  struct Case {
    std::uint32_t want_width, want_height, width;
  };
  for (const Case& c : {Case{0, 0, 512}, Case{100, 50, 128}, Case{64, 10, 64}, Case{65, 10, 128}, Case{1, 1, 64}}) {
    SCOPED_TRACE(c.want_width);
    const auto picture = decode(jpeg, c.want_width, c.want_height);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.width / 2);
  }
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
  const Case cases[] = {
      {"png cut", png.substr(0, png.size() / 2), "cannot decode the png: "},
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
    EXPECT_TRUE(picture.error().starts_with(c.error)) << picture.error();
  }
}
