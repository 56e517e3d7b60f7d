#pragma once
// Open file descriptors: one movable owner that closes once, and the one loop
// that writes a whole buffer.
#include <string_view>
#include <utility>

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

}  // namespace zelto_util
