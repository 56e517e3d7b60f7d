#include "output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace oru::output {

namespace {

std::atomic<int> stdout_error_{0};

// 0 when all was written, else the error number of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void print(std::string_view text) {
  if (stdout_error_.load() == 0) {
    stdout_error_.store(write_all(STDOUT_FILENO, text));
  }
}

void print_error(std::string_view text) { write_all(STDERR_FILENO, text); }

int stdout_error() { return stdout_error_.load(); }

}  // namespace oru::output
