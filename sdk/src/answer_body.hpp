#pragma once
// An answer's body as the readers see it: bytes that strings are unescaped in
// place in, with JSON_PADDING readable bytes past the end, held in memory or
// spooled to a file and mapped; and what keeps them alive for the payloads.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <keltram_sdk/transport.hpp>

namespace keltram_sdk {

class AnswerBody {
 public:
  // A body in memory; room for the padding is made when it has none.
  AnswerBody(std::shared_ptr<std::string> text);  // NOLINT: a string is a body
  // A body spooled to a file and mapped with its padding.
  explicit AnswerBody(std::shared_ptr<Transport::SpooledBody> spooled);

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // The bytes readable from data(): the size and the padding at least.
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }
  char operator[](std::size_t at) const { return data_[at]; }
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace keltram_sdk
