#pragma once
// The program's side of the module: a checked remote command handed over.
#include <span>
#include <string>
#include <string_view>

#include "fail.hpp"

namespace oru {

// Loads the module from the program's own library folder on first use and has
// it perform the command of `words`, the user's own, with `input` (see
// RemotePerformer); a module that is missing, not a regular file, or of
// another version or build fails with one line that names it.
Outcome perform_in_module(std::span<const std::string> words, std::string_view input);

}  // namespace oru
