#pragma once
// A media payload of an answer: its Base64 text where it lies in the answer's
// body, together with that body, so a copy of the payload outlives the answer;
// and the strict Base64 decoding that turns it into bytes, in memory or on a file.
#include <keltram_sdk/config.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

namespace keltram_sdk {

// The most media items (images, videos, clips) a media answer is read to, and
// fewer when the request asked for a count: reading stops at the first item
// past it, and the call fails with a `Json` error that names the cap or the
// count asked for.
inline constexpr std::size_t MAX_MEDIA_ITEMS = 65536;

// Copies share the body; the text stays valid while any copy lives.
class Payload {
 public:
  Payload() = default;
  // `text` lies inside what `owner` keeps alive (or is empty): the body in
  // memory (a std::string), or the mapping of the file it was spooled to.
  Payload(std::shared_ptr<const void> owner, std::string_view text) : owner_(std::move(owner)), text_(text) {}

  // The Base64 text, valid while this payload (or a copy of it) lives.
  std::string_view text() const { return text_; }
  // Explicit: a view taken implicitly from a payload inside a temporary answer would dangle.
  explicit operator std::string_view() const { return text_; }
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // What keeps the text alive (the answer's body in memory, or its mapping);
  // null for a default payload.
  const std::shared_ptr<const void>& owner() const { return owner_; }

  friend bool operator==(const Payload& payload, std::string_view text) { return payload.text_ == text; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view text_;
};

// Why a payload could not be decoded or written.
struct PayloadError {
  struct Base64 {
    std::string description;  // the first fault, e.g. "Invalid symbol 32, offset 4."
  };
  struct Write {
    int error = 0;  // the errno of the failed write
  };
  std::variant<Base64, Write> value;
};

// "invalid Base64: {description}" or "cannot write: {system error text}".
std::string to_string(const PayloadError& error);

// The bytes that `base64` encodes (standard alphabet, "=" padding required, no
// white space), or its first fault.
tl::expected<std::string, PayloadError> decode_base64(std::string_view base64);

// Decodes `base64` piece by piece onto `fd` at its current position, never
// holding the whole medium in memory, and returns the number of bytes written.
// A fault stops the writing where it lies: the bytes before it stay written,
// so write to a temporary file and move it into place only on success. `fd`
// is neither synced nor closed.
tl::expected<std::uint64_t, PayloadError> write_base64(std::string_view base64, int fd);

}  // namespace keltram_sdk
