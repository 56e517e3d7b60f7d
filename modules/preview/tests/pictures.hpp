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

}  // namespace oru_test
