// Any bytes as a saved picture: the header read, then decoded at a size the
// first two bytes wish for, then fitted to a box.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "draw.hpp"
#include "image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint32_t want_width = data[0];
  const std::uint32_t want_height = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto header = oru::preview::read_header(bytes);
  const oru::preview::Size wanted{want_width, want_height};
  const auto picture = oru::preview::decode(bytes, wanted);
  if (!picture) {
    return 0;
  }
  // Whatever decodes had a header within the limits, and is no larger than it
  // says nor than the wish (a wish of 0 either way leaves the size alone).
  if (!header || header->width > oru::preview::MAX_SIDE || header->height > oru::preview::MAX_SIDE ||
      picture->width == 0 || picture->height == 0 || picture->width > header->width ||
      picture->height > header->height ||
      (want_width > 0 && want_height > 0 && (picture->width > want_width || picture->height > want_height)) ||
      picture->pixels.size() != std::size_t{picture->width} * picture->height * 4) {
    std::abort();
  }
  const oru::preview::Box box{want_width, want_height, 8, 16};
  const oru::preview::Cells cells = oru::preview::fit(picture->width, picture->height, box);
  if (cells.columns < 1 || cells.rows < 1 || (want_width > 0 && cells.columns > want_width) ||
      (want_height > 0 && cells.rows > want_height)) {
    std::abort();
  }
  return 0;
}
