#pragma once
// Small pictures of one colour each, encoded by the same Debian libraries the
// preview decodes with, for tests.
#include <cstdint>
#include <string>

namespace oru_test {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

inline constexpr Colour RED{255, 0, 0};
inline constexpr Colour BLUE{0, 0, 255};

// A picture whose left half is `left` and right half `right`.
std::string png_of(std::uint32_t width, std::uint32_t height, Colour left, Colour right);
std::string jpeg_of(std::uint32_t width, std::uint32_t height, Colour left, Colour right);
std::string webp_of(std::uint32_t width, std::uint32_t height, Colour left, Colour right);

// A jpeg of one colour in CMYK, as `ink` (0: none, 255: full) says; Adobe's
// programs store it inverted and say so in their marker, others do not.
struct Ink {
  std::uint8_t c = 0, m = 0, y = 0, k = 0;
};
std::string cmyk_jpeg_of(std::uint32_t width, std::uint32_t height, Ink ink, bool adobe);

// A progressive jpeg that claims `width`×`height` pixels and holds `scans`
// scans of a tiny picture: each scan a pass over every block all the same.
std::string progressive_jpeg_bomb(std::uint32_t width, std::uint32_t height, int scans);

// A lossless webp of 8192×8192 pixels of one colour in 38 bytes.
std::string webp_8192_lossless();

// An RGB png of noise, which no compression makes smaller.
std::string noise_png(std::uint32_t width, std::uint32_t height);

// A png of one colour, its rows made as they are written (large ones cost
// the test little); 8 or 16 bits a channel, Adam7-interlaced or not.
std::string flat_png(std::uint32_t width, std::uint32_t height, Colour colour, int bits = 8, bool interlaced = false);

}  // namespace oru_test
