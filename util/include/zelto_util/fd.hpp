#pragma once
// Open file descriptors: one movable owner that closes once, the one loop
// that writes a whole buffer and the one that reads to the end.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace zelto_util {

// Owns one descriptor (or none: -1) and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // The descriptor, no longer owned: the caller closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes every byte of `data` to `fd`, resuming after partial and interrupted
// writes: 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// Every byte of `fd` from its offset to its end, resuming after interrupted
// reads, but never more than `limit` + 1 bytes, so that a caller with a limit
// can tell "larger" from "exactly `limit`"; or the errno of the read that failed.
tl::expected<std::string, int> read_to_end(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

}  // namespace zelto_util
