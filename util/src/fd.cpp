/*
 * Owns, writes and reads file descriptors, repeating reads and writes that a signal interrupts and
 * reporting failures as errno values.
 */
#include <zelto_util/fd.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelto_util {

void Fd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Resetting to the descriptor already held must not close it.
  if (old >= 0 && old != fd) {
    ::close(old);
  }
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // write may take only part of the data; the rest goes in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

tl::expected<std::string, int> read_to_end(int fd, std::size_t limit) {
  std::string data;
  // One byte beyond the limit is read, so a result longer than `limit` tells the caller there was
  // too much.
  const std::size_t most = limit + 1;
  // A regular file says how much there is: one allocation instead of doublings.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(std::min(static_cast<std::size_t>(st.st_size) + 1, most));
  }
  char buf[1 << 16];
  while (data.size() < most) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - data.size()));
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::make_unexpected(errno);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace zelto_util
