#include <keltram_sdk/transport.hpp>

namespace keltram_sdk {

std::size_t Transport::Body::size() const {
  std::size_t total = 0;
  for (const std::string& piece : pieces) {
    total += piece.size();
  }
  return total;
}

std::string Transport::Body::text() const {
  std::string joined;
  joined.reserve(size());
  for (const std::string& piece : pieces) {
    joined += piece;
  }
  return joined;
}

}  // namespace keltram_sdk
