// The PNG and WAV codecs, with PNG fixtures built byte by byte in this file so
// that a fault shared by the gateway's encoder and decoder cannot hide; JPEG
// and WebP, which the libraries do, only as far as the gateway's use of them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats.hpp"
#include "png.hpp"
#include "wav.hpp"

namespace {

using devgateway::Image;

// PNG stores integers most significant byte first: 5000 becomes 00 00 13 88.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 8 & 0xff),
          static_cast<char>(v & 0xff)};
}

std::string chunk(std::string_view type, std::string_view data) {
  // The CRC covers the type and the data but not the length field, so it is carried from one call
  // to the next over those two.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) +
         be32(static_cast<std::uint32_t>(crc));
}

std::string deflate(std::string_view raw) {
  // compressBound gives the worst case; compress then stores the real length in size, and the
  // string is cut to it.
  std::string out(compressBound(static_cast<uLong>(raw.size())), '\0');
  uLongf size = static_cast<uLongf>(out.size());
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

// The defaults describe a 1x1 8-bit grey picture. Nothing checks that raw fits the other fields,
// which is how the tests build inconsistent files. Each row in raw starts with its filter byte.
struct PngSpec {
  std::uint32_t width = 1, height = 1;
  int depth = 8, colour = 0;
  bool interlaced = false;
  std::string raw;     // filtered scanlines, before compression
  std::string before;  // chunks between IHDR and IDAT
};

std::string make_png(const PngSpec& s) {
  std::string ihdr = be32(s.width) + be32(s.height);
  ihdr += static_cast<char>(s.depth);
  ihdr += static_cast<char>(s.colour);
  // The compression and filter methods, for which PNG defines only the value 0.
  ihdr += std::string(2, '\0');
  ihdr += static_cast<char>(s.interlaced ? 1 : 0);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + s.before + chunk("IDAT", deflate(s.raw)) +
         chunk("IEND", "");
}

// Takes ints so that values above 127 can be written without a cast each; the low 8 bits are kept.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out += static_cast<char>(v);
  }
  return out;
}

std::vector<std::uint8_t> rgba(std::initializer_list<int> values) {
  return std::vector<std::uint8_t>(values.begin(), values.end());
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
// 15 the estimate is 15, so c wins.
int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Filters 8-bit RGB rows; row y uses filter (first + y) % 5.
std::string filter_rows(const std::vector<std::uint8_t>& rgb, std::size_t stride, int first) {
  std::string out;
  for (std::size_t y = 0; y * stride < rgb.size(); ++y) {
    const int f = (first + static_cast<int>(y)) % 5;
    out += static_cast<char>(f);
    for (std::size_t i = 0; i < stride; ++i) {
      // Three bytes back is the same channel of the pixel to the left. Neighbours outside the
      // picture count as 0, and predictions use the unfiltered bytes, as a decoder has them once
      // it has restored them.
      int a = i >= 3 ? rgb[y * stride + i - 3] : 0;
      int b = y > 0 ? rgb[(y - 1) * stride + i] : 0;
      int c = y > 0 && i >= 3 ? rgb[(y - 1) * stride + i - 3] : 0;
      int predicted = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : f == 4 ? paeth(a, b, c) : 0;
      // The difference wraps modulo 256: 5 - 250 is stored as 11, and 11 + 250 wraps back to 5.
      out += static_cast<char>(rgb[y * stride + i] - predicted);
    }
  }
  return out;
}

// Five rows and five starting filters put each filter on each row once, including the top row,
// which has no row above it.
TEST(Png, UndoesEveryRowFilter) {
  const std::uint32_t w = 4, h = 5;
  std::vector<std::uint8_t> rgb(w * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    // The values wrap around and follow no even slope, so a wrong neighbour or predictor shows up
    // as a wrong byte.
    rgb[i] = static_cast<std::uint8_t>(i * 37 + (i / 7) * 101);
  }
  for (int first = 0; first < 5; ++first) {
    SCOPED_TRACE(first);
    auto got = devgateway::decode_png(make_png({w, h, 8, 2, false, filter_rows(rgb, w * 3, first), ""}));
    ASSERT_TRUE(got) << got.error();
    // The decoder returns four bytes per pixel while the source has three; the file has no
    // transparency, so alpha must be 255.
    for (std::size_t p = 0; p < w * h; ++p) {
      EXPECT_EQ(got->rgba[p * 4], rgb[p * 3]);
      EXPECT_EQ(got->rgba[p * 4 + 1], rgb[p * 3 + 1]);
      EXPECT_EQ(got->rgba[p * 4 + 2], rgb[p * 3 + 2]);
      EXPECT_EQ(got->rgba[p * 4 + 3], 255);
    }
  }
}

TEST(Png, ReadsEveryColourTypeAndDepth) {
  struct Case {
    const char* name;
    PngSpec spec;
    // Four bytes per pixel, whatever the colour type of the file.
    std::vector<std::uint8_t> want;
  };
  // Samples are packed from the high bit down and scaled to 0..255. 0xAC 0xC0 starts with the bits
  // 1010110011, ten pixels of 255 or 0; 0x1B is 0, 1, 2, 3 in 2-bit steps, giving 0, 85, 170, 255.
  // A palette entry beyond the end of tRNS is opaque, and 16-bit samples keep their high byte, so
  // 0x1234 becomes 0x12. In the interlaced file each pass has its own row with a filter byte.
  const Case cases[] = {
      {"grey 1-bit, width not a multiple of 8",
       {10, 1, 1, 0, false, bytes({0, 0xAC, 0xC0}), ""},
       rgba({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0,   0,   0,   255, 255, 255, 255, 255,
             255, 255, 255, 255, 0, 0, 0, 255, 0,   0,   0,   255, 255, 255, 255, 255, 255, 255, 255, 255})},
      {"grey 2-bit with a transparent value",
       {4, 1, 2, 0, false, bytes({0, 0x1B}), chunk("tRNS", bytes({0, 2}))},
       rgba({0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 0, 255, 255, 255, 255})},
      {"palette 4-bit with partial transparency",
       {3, 1, 4, 3, false, bytes({0, 0x01, 0x20}),
        chunk("PLTE", bytes({255, 0, 0, 0, 255, 0, 0, 0, 255})) + chunk("tRNS", bytes({255, 128}))},
       rgba({255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255})},
      {"RGB 16-bit with a transparent colour",
       {2, 1, 16, 2, false, bytes({0, 0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF, 0, 1, 0, 2, 0, 3}),
        chunk("tRNS", bytes({0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF}))},
       rgba({0x12, 0xAB, 0xFF, 0, 0, 0, 0, 255})},
      {"grey with alpha", {1, 1, 8, 4, false, bytes({0, 200, 100}), ""}, rgba({200, 200, 200, 100})},
      {"RGBA 8-bit, Sub filter",
       {2, 1, 8, 6, false, bytes({1, 10, 20, 30, 40, 5, 5, 5, 5}), ""},
       rgba({10, 20, 30, 40, 15, 25, 35, 45})},
      {"interlaced: passes 1, 6 and 7 hold the four pixels",
       {2, 2, 8, 0, true, bytes({0, 10, 0, 20, 0, 30, 40}), ""},
       rgba({10, 10, 10, 255, 20, 20, 20, 255, 30, 30, 30, 255, 40, 40, 40, 255})},
      {"an unknown ancillary chunk is skipped",
       {1, 1, 8, 0, false, bytes({0, 7}), chunk("zzZz", "whatever")},
       rgba({7, 7, 7, 255})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = devgateway::decode_png(make_png(c.spec));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, c.spec.width);
    EXPECT_EQ(got->height, c.spec.height);
    EXPECT_EQ(got->rgba, c.want);
  }
}

TEST(Png, RefusesDamagedFilesWithAReason) {
  // A valid file that the damaged ones are derived from, so each of those has a single thing
  // wrong.
  const std::string good = make_png({1, 1, 8, 0, false, bytes({0, 7}), ""});
  std::string bad_crc = good;
  // IEND takes the last 12 bytes and IDAT's CRC the 4 before it, so 5 further back is the last
  // data byte.
  bad_crc[bad_crc.size() - 12 - 5] ^= 0x01;  // a byte inside IDAT's data
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  // The expected reason also fixes the order of the checks. The 5000x5000 file holds one byte of
  // raw data, so its size must be refused before the data is found too short. A 2x2 grey picture
  // needs 2 * (1 + 2) = 6 raw bytes and gets 3. Cutting at 20 bytes ends the file inside IHDR,
  // right after the width.
  const Case cases[] = {
      {"another format", "GIF89a\x01\x00\x01\x00", "not a PNG file"},
      {"a flipped bit", bad_crc, "bad CRC in the IDAT chunk"},
      {"cut short", good.substr(0, 20), "file is cut short"},
      {"signature only", good.substr(0, 8), "file is cut short"},
      {"unknown critical chunk", make_png({1, 1, 8, 0, false, bytes({0, 7}), chunk("ABCD", "")}),
       "unknown critical chunk ABCD"},
      {"palette index past the palette", make_png({1, 1, 8, 3, false, bytes({0, 1}), chunk("PLTE", bytes({1, 2, 3}))}),
       "palette index 1 is out of range"},
      {"palette missing", make_png({1, 1, 8, 3, false, bytes({0, 0}), ""}), "the palette is missing"},
      {"too many pixels", make_png({5000, 5000, 8, 0, false, bytes({0}), ""}), "5000x5000 is too large"},
      {"too little data", make_png({2, 2, 8, 0, false, bytes({0, 1, 2}), ""}), "image data is too short"},
      {"unknown filter", make_png({1, 1, 8, 0, false, bytes({7, 1}), ""}), "unknown row filter 7"},
      {"invalid depth for RGB", make_png({1, 1, 4, 2, false, bytes({0, 0}), ""}),
       "the IHDR chunk holds an invalid format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = devgateway::decode_png(c.file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }

  // All chunk CRCs are right here, so the error has to come from decompression: "xyz" is not a
  // zlib stream.
  std::string not_zlib = std::string("\x89PNG\r\n\x1a\n", 8) +
                         chunk("IHDR", be32(1) + be32(1) + bytes({8, 0, 0, 0, 0})) + chunk("IDAT", "xyz") +
                         chunk("IEND", "");
  auto got = devgateway::decode_png(not_zlib);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "image data is damaged");
}

TEST(Png, EncodeKeepsAlphaOnlyWhenUsed) {
  Image opaque(3, 2);
  // Every fourth byte is alpha and stays 255; the others vary so that swapped channels would show.
  for (std::size_t i = 0; i < opaque.rgba.size(); ++i) {
    opaque.rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(i * 29);
  }
  Image see_through = opaque;
  // Byte 7 is the alpha of the second pixel; one pixel that is not opaque is enough to need RGBA.
  see_through.rgba[7] = 0;
  for (const Image* image : {&opaque, &see_through}) {
    const std::string png = devgateway::encode_png(*image);
    // The signature takes 8 bytes, the chunk's length and type 8 more, and width, height and depth
    // 9, which gives offset 25.
    const char colour_type = png[8 + 8 + 9];  // in IHDR, after width, height and depth
    // Colour type 2 is RGB and 6 is RGBA.
    EXPECT_EQ(colour_type, image == &opaque ? 2 : 6);
    auto back = devgateway::decode_png(png);
    ASSERT_TRUE(back) << back.error();
    // Also requires the colour under the fully transparent pixel to survive.
    EXPECT_EQ(back->rgba, image->rgba);
  }
}

TEST(Formats, JpegAndWebpComeBackAsTheyWent) {
  Image picture(16, 8);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      std::uint8_t* p = picture.at(x, y);
      // Red changes at x = 8 and blue at y = 4, which makes four flat areas to sample from.
      p[0] = x < 8 ? 200 : 30;
      p[1] = 40;
      p[2] = y < 4 ? 90 : 160;
      // One half-transparent corner pixel shows whether alpha is carried through.
      p[3] = x == 0 && y == 0 ? 128 : 255;
    }
  }
  // Lossless, alpha and all.
  const std::string webp = devgateway::encode(picture, devgateway::Format::Webp);
  EXPECT_EQ(devgateway::format_of(webp), devgateway::Format::Webp);
  auto back = devgateway::decode(webp, devgateway::Format::Webp);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->rgba, picture.rgba);

  // Lossy and opaque: each channel near what it was, away from the edges between colours.
  const std::string jpeg = devgateway::encode(picture, devgateway::Format::Jpeg);
  EXPECT_EQ(devgateway::format_of(jpeg), devgateway::Format::Jpeg);
  back = devgateway::decode(jpeg, devgateway::Format::Jpeg);
  ASSERT_TRUE(back) << back.error();
  // These are assertions because the loops below index by position, which is meaningless in a
  // picture of another size.
  ASSERT_EQ(back->width, 16u);
  ASSERT_EQ(back->height, 8u);
  // One point in each of the four flat areas, none of them next to a colour change or the
  // half-transparent corner.
  for (std::uint32_t y : {1u, 6u}) {
    for (std::uint32_t x : {2u, 13u}) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(back->at(x, y)[c], picture.at(x, y)[c], 12) << x << "," << y << " channel " << c;
      }
      // JPEG has no alpha channel, so the decoder has to fill in opaque.
      EXPECT_EQ(back->at(x, y)[3], 255);
    }
  }
}

TEST(Formats, DecodersRefuseDamagedAndHugePictures) {
  const Image small(8, 8);
  const std::string jpeg = devgateway::encode(small, devgateway::Format::Jpeg);
  const std::string webp = devgateway::encode(small, devgateway::Format::Webp);
  // The baseline frame header holds the height, then the width.
  std::string huge_jpeg = jpeg;
  // FF C0 marks a baseline frame. The marker, a 2-byte length and a 1-byte precision come before
  // the height, hence the offset of 5 below; 13 88 is 5000.
  const std::size_t frame = huge_jpeg.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  huge_jpeg.replace(frame + 5, 4, bytes({0x13, 0x88, 0x13, 0x88}));
  struct Case {
    const char* name;
    std::string file;
    devgateway::Format format;
    // An empty string matches any reason; those cases only require that there is one, since its
    // wording is left to the library.
    std::string want;  // the start of the reason
  };
  const Case cases[] = {
      {"a JPEG cut inside its tables", jpeg.substr(0, 40), devgateway::Format::Jpeg, ""},
      {"a JPEG over the pixel limit", huge_jpeg, devgateway::Format::Jpeg, "5000x5000 is too large"},
      {"a WebP cut short", webp.substr(0, 20), devgateway::Format::Webp, ""},
      {"not a WebP", "RIFF\x10\0\0\0WEBPVP8Z", devgateway::Format::Webp, "the header is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = devgateway::decode(c.file, c.format);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
    EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
  }
}

TEST(Wav, WritesTheCanonicalHeader) {
  // Covers zero, both signs and both ends of the 16-bit range.
  const std::int16_t samples[] = {0, 1, -1, 32767, -32768};
  const std::string wav = devgateway::encode_wav(samples, 22050);
  // Five samples make 10 data bytes, so the RIFF size is 36 + 10 = 46. The rate 22050 is 0x5622,
  // stored as 22 56, and 44100 bytes per second is 0xAC44, stored as 44 AC.
  const std::string want_header = std::string("RIFF") + bytes({46, 0, 0, 0}) + "WAVEfmt " +
                                  bytes({16, 0, 0, 0, 1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x44, 0xAC, 0, 0, 2, 0, 16, 0}) +
                                  "data" + bytes({10, 0, 0, 0});
  EXPECT_EQ(wav.substr(0, 44), want_header);
  // In little-endian two's complement, 32767 is FF 7F and -32768 is 00 80.
  EXPECT_EQ(wav.substr(44), bytes({0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80}));
}

}  // namespace
