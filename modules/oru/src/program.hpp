#pragma once
// One run of the program: the command line parsed, a local command run here,
// a remote one handed to whoever performs it, and the outcome turned into an
// exit status and at most one failure line.
#include <string_view>

#include "command.hpp"

namespace oru {

// Performs a checked remote command; `input` holds standard input's bytes when
// a chat without a prompt argument read them, and is empty otherwise. The
// program's main gives the one that hands the command to the module.
using RemotePerformer = Outcome (*)(const RemoteCommand& command, std::string_view input);

// The exit status of the command in `args` (the words after the program's name).
int run_program(const Args& args, RemotePerformer perform);

// Runs a local command.
Outcome run_local(const LocalCommand& command);

// The exit status of `outcome`, its failure line printed; a failed write to
// standard output fails a command that succeeded.
int finish(const Outcome& outcome);

}  // namespace oru
