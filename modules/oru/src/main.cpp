// Entry of the program. Commands that stay local (help, routes, the gallery)
// run here on the C library alone; the others are checked here and then
// performed by the module (module_loader.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "module_loader.hpp"
#include "program.hpp"

namespace {

// A standard stream started closed is opened on /dev/null before anything
// else opens a file: otherwise a saved medium, the module or a socket would
// take descriptor 1 or 2 and receive what is meant for the terminal.
void open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        // Lower descriptors are open by now, so this cannot happen; never keep a stray one.
        ::close(opened);
      }
      if (opened != fd) {
        std::_Exit(127);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_missing_standard_streams();
  // A closed stdout must end the program quietly, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
  return oru::run_program(oru::Args(argv + 1, argv + argc), oru::perform_in_module);
}
