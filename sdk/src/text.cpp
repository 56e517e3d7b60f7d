#include "text.hpp"

#include <simdjson.h>

namespace keltram_sdk::text {

bool is_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

std::string preview(std::string_view bytes, std::size_t limit) {
  // Replacement never shrinks text, and a character is at most 4 bytes, so
  // `limit + 3` bytes of input decide the first `limit` bytes of output.
  std::string shown = lossy_utf8(bytes.substr(0, limit + 3));
  if (shown.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    shown.resize(cut);
  }
  return shown;
}

}  // namespace keltram_sdk::text
