// Entry of the program. Commands that stay local (help, routes, the gallery)
// run here on the C library alone; the others are checked here and then
// performed by the module (module_loader.cpp).
#include <csignal>

#include "module_loader.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
  // A closed stdout must end the program quietly, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
  return oru::run_program(oru::Args(argv + 1, argv + argc), oru::perform_in_module);
}
