#pragma once
// One run of the program: the runtime built, one command run on it, and its
// outcome turned into an exit status and at most one failure line. The
// program's main and the gateway module's entry both run through it.
#include "cli.hpp"

namespace oru {

// The exit status of the command in `args` (the words after the program's name).
int run_program(Args args);

}  // namespace oru
