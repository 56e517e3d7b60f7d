#include <zelto_util/byte_size.hpp>

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace zelto_util {

std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1024) {
    return fmt::format("{} B", bytes);
  }
  constexpr std::array<std::string_view, 4> UNITS{"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.95 and above rounds to "1024.0": the next unit says it better.
  while (value >= 1023.95 && unit + 1 < UNITS.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

}  // namespace zelto_util
