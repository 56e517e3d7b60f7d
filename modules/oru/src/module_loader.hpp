#pragma once
// The program's side of the module: a checked remote command handed over.
#include <string_view>

#include "command.hpp"

namespace oru {

// Loads the module from the program's own library folder on first use and has
// it perform `command`; a module that is missing, not a regular file, or of
// another version or build fails with one line that names it.
Outcome perform_in_module(const RemoteCommand& command, std::string_view input);

}  // namespace oru
