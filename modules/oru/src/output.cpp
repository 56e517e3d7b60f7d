#include "output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace oru::output {

namespace {

std::atomic<bool> stdout_failed_{false};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void print(std::string_view text) {
  if (!stdout_failed_.load() && !write_all(STDOUT_FILENO, text)) {
    stdout_failed_.store(true);
  }
}

void print_error(std::string_view text) { write_all(STDERR_FILENO, text); }

bool stdout_failed() { return stdout_failed_.load(); }

}  // namespace oru::output
