/*
 * Decodes Base64 payloads, either whole into a string or piece by piece into a file descriptor.
 * Both ways turn a decoder failure into a PayloadError through invalid(), and to_string() words
 * that error or a failed write for display.
 */
#include <keltram_sdk/payload.hpp>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <zelto_util/base64.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/overloaded.hpp>
#include <zelto_util/system_error.hpp>

namespace keltram_sdk {

namespace {

// Large enough that a write costs little per byte, small enough to stay in cache.
constexpr std::size_t PIECE = 1 << 20;

PayloadError invalid(const zelto_util::base64::DecodeError& error) {
  return PayloadError{PayloadError::Base64{zelto_util::base64::to_string(error)}};
}

}  // namespace

std::string to_string(const PayloadError& error) {
  return std::visit(zelto_util::overloaded{
                        [](const PayloadError::Base64& e) { return fmt::format("invalid Base64: {}", e.description); },
                        [](const PayloadError::Write& e) {
                          return fmt::format("cannot write: {}", zelto_util::os_error_text(e.error));
                        },
                    },
                    error.value);
}

tl::expected<std::string, PayloadError> decode_base64(std::string_view base64) {
  auto decoded = zelto_util::base64::decode(base64);
  if (!decoded) {
    return tl::make_unexpected(invalid(decoded.error()));
  }
  return std::move(*decoded);
}

tl::expected<std::uint64_t, PayloadError> write_base64(std::string_view base64, int fd) {
  // Sized to the decoded data but kept between 3 bytes, what one group of four Base64 characters
  // yields, and PIECE: empty input still gets 3 bytes, and a payload of many megabytes gets
  // 1048576.
  std::vector<char> buffer(std::clamp<std::size_t>(zelto_util::base64::max_decoded_size(base64.size()), 3, PIECE));
  zelto_util::base64::Decoder decoder(base64);
  std::uint64_t written = 0;
  for (;;) {
    auto piece = decoder.next(buffer.data(), buffer.size());
    if (!piece) {
      return tl::make_unexpected(invalid(piece.error()));
    }
    // An empty piece marks the end of the input, which is why the buffer must never have size
    // zero.
    if (*piece == 0) {
      return written;
    }
    // Pieces go out as they are decoded, so an error further on leaves the earlier ones already
    // written to fd.
    if (const int error = zelto_util::write_all(fd, std::string_view(buffer.data(), *piece)); error != 0) {
      return tl::make_unexpected(PayloadError{PayloadError::Write{error}});
    }
    written += *piece;
  }
}

}  // namespace keltram_sdk
