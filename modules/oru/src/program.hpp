#pragma once
// One run of the program: the command line parsed, a local command run here,
// a remote one handed to whoever performs it, and the outcome turned into an
// exit status and at most one failure line.
#include <span>
#include <string>
#include <string_view>

#include "command.hpp"

namespace oru {

// Performs the remote command that `words` (the user's own, already checked)
// name; `input` is the prompt of a chat without a prompt argument, taken from
// standard input, or standard input's bytes for `media ask -`, and empty
// otherwise. The program's main gives the one that hands them to the module.
using RemotePerformer = Outcome (*)(std::span<const std::string> words, std::string_view input);

// The exit status of the command in `args` (the words after the program's name).
int run_program(const Args& args, RemotePerformer perform);

// Runs a local command.
Outcome run_local(const LocalCommand& command);

}  // namespace oru
