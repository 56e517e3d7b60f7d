// Strict Base64: every kernel, whole or in pieces, in place or not, gives the
// same bytes or the same fault, and whatever decodes is exactly what the
// encoder writes for those bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <zelto_util/base64.hpp>

namespace b64 = zelto_util::base64;

namespace {

bool same(const tl::expected<std::string, b64::DecodeError>& a, const tl::expected<std::string, b64::DecodeError>& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  return a ? *a == *b : b64::to_string(a.error()) == b64::to_string(b.error());
}

// The text decoded `capacity` bytes at a time.
tl::expected<std::string, b64::DecodeError> in_pieces(std::string_view text, std::size_t capacity) {
  std::vector<char> buffer(capacity);
  b64::Decoder decoder(text);
  std::string out;
  for (;;) {
    auto piece = decoder.next(buffer.data(), buffer.size());
    if (!piece) {
      return tl::make_unexpected(piece.error());
    }
    if (*piece == 0) {
      return out;
    }
    out.append(buffer.data(), *piece);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = b64::decode(text, b64::Kernel::Scalar);
  for (const b64::Kernel kernel : {b64::Kernel::Ssse3, b64::Kernel::Avx2}) {
    if (b64::supported(kernel) && !same(whole, b64::decode(text, kernel))) {
      std::abort();
    }
  }
  const std::size_t capacity = size == 0 ? 3 : 3 + data[0] % 61;
  if (!same(whole, in_pieces(text, capacity))) {
    std::abort();
  }
  // In place: the output may start where the text lies.
  std::string buffer(text);
  buffer.resize(std::max(text.size(), b64::max_decoded_size(text.size())));
  auto in_place =
      b64::decode_into(text.size() == 0 ? std::string_view() : std::string_view(buffer.data(), size), buffer.data());
  if (in_place.has_value() != whole.has_value() || (in_place && buffer.compare(0, *in_place, *whole) != 0)) {
    std::abort();
  }
  if (whole) {
    if (b64::encode(*whole) != text) {
      std::abort();
    }
  } else if (b64::to_string(whole.error()).empty()) {
    std::abort();
  }
  // Any bytes round-trip.
  const std::string encoded = b64::encode(text);
  if (encoded.size() != b64::encoded_size(size)) {
    std::abort();
  }
  const auto back = b64::decode(encoded);
  if (!back || *back != text) {
    std::abort();
  }
  return 0;
}
