#include "files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace oru {

tl::expected<std::string, int> read_whole_fd(int fd) {
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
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

}  // namespace oru
