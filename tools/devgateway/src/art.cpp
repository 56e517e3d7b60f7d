/*
 * Draws pictures from a random stream seeded by the prompt, and changes finished pictures in
 * place. Drawing lays down a gradient and then blends three to six shapes over it. The order of
 * the random draws shapes the result, so adding or moving one changes what follows it.
 */
#include "art.hpp"

#include <algorithm>
#include <array>

#include "seed.hpp"

namespace devgateway {
namespace {

using Colour = std::array<int, 3>;

// Braces fix the order of the three draws from left to right.
Colour pick_colour(Rng& rng) { return {rng.between(0, 255), rng.between(0, 255), rng.between(0, 255)}; }

// Adding 0.5 rounds to nearest: halfway from 0 to 255 gives 128. t must lie between 0 and 1.
std::uint8_t mix(int from, int to, double t) { return static_cast<std::uint8_t>(from + (to - from) * t + 0.5); }

void blend(std::uint8_t* px, const Colour& c, double alpha) {
  for (int i = 0; i < 3; ++i) {
    px[i] = mix(px[i], c[i], alpha);
  }
}

}  // namespace

Image draw_from_prompt(std::string_view prompt, int index, std::uint32_t width, std::uint32_t height) {
  // Index 0 leaves the prompt's hash as it is.
  Rng rng(hash_text(prompt) ^ (static_cast<std::uint64_t>(index) * 0x9e3779b97f4a7c15ULL));
  Image image(width, height);

  const Colour from = pick_colour(rng);
  const Colour to = pick_colour(rng);
  const bool diagonal = rng.between(0, 1) == 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double t = diagonal ? (static_cast<double>(x) / width + static_cast<double>(y) / height) / 2
                          : static_cast<double>(y) / height;
      std::uint8_t* px = image.at(x, y);
      for (int i = 0; i < 3; ++i) {
        px[i] = mix(from[i], to[i], t);
      }
    }
  }

  const int side = static_cast<int>(std::min(width, height));
  const int shapes = rng.between(3, 6);
  for (int s = 0; s < shapes; ++s) {
    const Colour colour = pick_colour(rng);
    const double alpha = rng.between(60, 90) / 100.0;
    const int cx = rng.between(0, static_cast<int>(width) - 1);
    const int cy = rng.between(0, static_cast<int>(height) - 1);
    // A side of 256 gives radii from 25 to 76; the floor of 2 matters for tiny pictures.
    const int r = std::max(2, side * rng.between(10, 30) / 100);
    const bool circle = rng.between(0, 1) == 1;
    // Clipping to the picture keeps the pixel access below in bounds.
    const int x0 = std::max(0, cx - r), x1 = std::min(static_cast<int>(width) - 1, cx + r);
    const int y0 = std::max(0, cy - r), y1 = std::min(static_cast<int>(height) - 1, cy + r);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if (!circle || (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) {
          blend(image.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), colour, alpha);
        }
      }
    }
  }
  return image;
}

void invert_colours(Image& image) {
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    // Skips the fourth byte, so transparency is kept.
    for (std::size_t c = 0; c < 3; ++c) {
      image.rgba[i + c] = static_cast<std::uint8_t>(255 - image.rgba[i + c]);
    }
  }
}

void cut_out(Image& image) {
  const double rx = image.width / 2.0;
  const double ry = image.height / 2.0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Measures from the pixel's centre, scaled so the ellipse touches all four edges. In a 4x4
      // picture a corner gives 0.5625 + 0.5625 = 1.125 and is cleared.
      const double dx = (x + 0.5 - rx) / rx;
      const double dy = (y + 0.5 - ry) / ry;
      if (dx * dx + dy * dy > 1.0) {
        image.at(x, y)[3] = 0;
      }
    }
  }
}

}  // namespace devgateway
