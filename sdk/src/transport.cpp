#include <keltram_sdk/transport.hpp>

#include <algorithm>

namespace keltram_sdk {

Transport::Body::Body(std::string text) { pieces_.push_back(std::move(text)); }

void Transport::Body::append(std::string piece) { pieces_.push_back(std::move(piece)); }

std::size_t Transport::Body::size() const {
  std::size_t total = 0;
  for (const std::string& piece : pieces_) {
    total += piece.size();
  }
  return total;
}

std::size_t Transport::Body::read(std::size_t offset, std::span<char> out) const {
  std::size_t filled = 0;
  for (const std::string& piece : pieces_) {
    if (filled == out.size()) {
      break;
    }
    if (offset >= piece.size()) {
      offset -= piece.size();
      continue;
    }
    const std::size_t n = std::min(out.size() - filled, piece.size() - offset);
    std::copy_n(piece.data() + offset, n, out.data() + filled);
    filled += n;
    offset = 0;
  }
  return filled;
}

std::string Transport::Body::text() const {
  std::string joined;
  joined.reserve(size());
  for (const std::string& piece : pieces_) {
    joined += piece;
  }
  return joined;
}

}  // namespace keltram_sdk
