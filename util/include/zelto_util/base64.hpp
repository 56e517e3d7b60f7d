#pragma once
// Strict Base64: the RFC 4648 standard alphabet with canonical "=" padding.
// The decoder accepts exactly the texts the encoder writes and names the
// first fault it meets, reading from the left:
//   1. a byte that is neither a symbol nor part of the final run of "=" is an
//      invalid symbol (white space, a line break, "=" followed by more data);
//   2. a final run of "=" that starts at the first or second place of a group
//      of four cannot be padding: its first "=" is an invalid symbol;
//   3. with no "=" at all, symbols whose count leaves one over in the last
//      group give "Invalid input length" with the text's length;
//   4. a final run of "=" (or its absence) that does not exactly fill the
//      last group is invalid padding;
//   5. a last symbol that carries bits beyond the last byte is an invalid last symbol.
// Symbols are reported as their decimal byte value, offsets count bytes from 0.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

namespace zelto_util::base64 {

struct DecodeError {
  struct InvalidSymbol {
    unsigned char symbol = 0;
    std::size_t offset = 0;
  };
  struct InvalidLength {
    std::size_t length = 0;
  };
  struct InvalidLastSymbol {
    unsigned char symbol = 0;
    std::size_t offset = 0;
  };
  struct InvalidPadding {};
  std::variant<InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding> value;
};

// "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." or "Invalid padding".
std::string to_string(const DecodeError& error);

// The inner loop that turns groups of four symbols into three bytes. The
// fastest one the CPU has is the default; every one gives the same bytes and
// the same faults, which the tests check by pinning each in turn.
enum class Kernel { Scalar, Ssse3, Avx2 };

// Whether this build and this CPU can run `kernel`.
bool supported(Kernel kernel);

// The fastest supported kernel.
Kernel best_kernel();

// The length of the encoding of `size` bytes.
std::size_t encoded_size(std::size_t size);

// `bytes` encoded, padded with "=".
std::string encode(std::string_view bytes);

// Writes the encoding of `bytes` to `out`, which holds encoded_size(bytes.size()) bytes.
void encode_into(std::string_view bytes, char* out);

// Room that decoding a text of `text_size` bytes needs at most.
std::size_t max_decoded_size(std::size_t text_size);

// The bytes `text` encodes, or its first fault.
tl::expected<std::string, DecodeError> decode(std::string_view text, Kernel kernel = best_kernel());

// Decodes `text` into `out`, which holds max_decoded_size(text.size()) bytes
// and may start at text.data() itself: output never overtakes the input still
// to be read, so a text can be decoded where it lies. Returns the decoded
// length; on a fault the bytes at `out` are unspecified.
tl::expected<std::size_t, DecodeError> decode_into(std::string_view text, char* out, Kernel kernel = best_kernel());

// Decodes one text piece by piece into memory the caller reuses, so a large
// medium can go to a file without ever being whole in memory. The pieces
// joined are exactly decode(text); a fault ends the decoding where it lies.
class Decoder {
 public:
  explicit Decoder(std::string_view text, Kernel kernel = best_kernel());

  // Decodes the next piece into `out` (`capacity` >= 3 bytes) and returns its
  // length; 0 once the whole text has been decoded.
  tl::expected<std::size_t, DecodeError> next(char* out, std::size_t capacity);

 private:
  std::string_view text_;
  Kernel kernel_ = Kernel::Scalar;
  std::size_t symbols_ = 0;     // length without the final run of "="
  std::size_t groups_end_ = 0;  // end of the complete groups of four symbols
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace zelto_util::base64
