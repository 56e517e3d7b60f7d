/*
 * Holds the little state the signal handler works from. Ordinary code records a drawn progress
 * line and a temporary file through the setters; on_signal reads the two flags, undoes what they
 * name and raises the signal again.
 */
#include "interrupt.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "output.hpp"

namespace oru::interrupt {

namespace {

// A lock-based atomic could leave the handler waiting for the very code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

std::atomic<bool> line_drawn{false};
std::atomic<bool> temp_named{false};
char temp_path[PATH_MAX];

void on_signal(int signal_number) {
  const int saved = errno;
  if (line_drawn.load()) {
    [[maybe_unused]] const ssize_t ignored =
        ::write(STDERR_FILENO, output::ERASE_LINE.data(), output::ERASE_LINE.size());
  }
  if (temp_named.load()) {
    ::unlink(temp_path);
  }
  // Delivered again once this returns, now with the default action: the
  // process ends by this very signal.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(signal_number, &defaults, nullptr);
  ::raise(signal_number);
  errno = saved;
}

}  // namespace

void install() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Each of the three signals blocks the others during the handler, so a second one cannot cut
  // into the cleanup.
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&action.sa_mask, s);
  }
  action.sa_flags = SA_RESTART;
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before {};
    if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      ::sigaction(s, &action, nullptr);
    }
  }
}

void set_line_drawn(bool drawn) { line_drawn.store(drawn); }

void set_temp_file(const char* path) {
  // The flag stays down while the path is rewritten, so the handler never unlinks a half-copied
  // one.
  temp_named.store(false);
  if (path == nullptr || std::strlen(path) >= sizeof temp_path) {
    return;
  }
  std::strcpy(temp_path, path);
  temp_named.store(true);
}

}  // namespace oru::interrupt
