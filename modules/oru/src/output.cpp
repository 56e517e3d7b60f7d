/*
 * Writes text to the standard streams and keeps the first failure of standard output for
 * stdout_error.
 */
#include "output.hpp"

#include <unistd.h>

#include <atomic>

#include <zelto_util/fd.hpp>

namespace oru::output {

namespace {

using zelto_util::write_all;

std::atomic<int> stdout_error_{0};

}  // namespace

void print(std::string_view text) {
  // Once an error is stored, later text is dropped, so no later write overwrites it.
  if (stdout_error_.load() == 0) {
    stdout_error_.store(write_all(STDOUT_FILENO, text));
  }
}

void print_error(std::string_view text) { write_all(STDERR_FILENO, text); }

int stdout_error() { return stdout_error_.load(); }

}  // namespace oru::output
