#pragma once
// An 8-bit RGBA picture in memory, rows top to bottom.
#include <cstdint>
#include <vector>

namespace devgateway {

// Larger pictures are refused by every decoder here, so one request cannot
// make the gateway allocate gigabytes.
inline constexpr std::uint64_t MAX_PIXELS = 4096 * 4096;

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  Image() = default;
  Image(std::uint32_t w, std::uint32_t h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 255) {}

  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &rgba[(static_cast<std::size_t>(y) * width + x) * 4]; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  }
};

}  // namespace devgateway
