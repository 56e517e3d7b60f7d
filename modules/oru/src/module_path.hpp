#pragma once
// Where the program's private modules lie: in its own library folder, found
// from where the program really is, never from the environment.
#include <string>
#include <string_view>

#include "fail.hpp"

namespace oru {

// The path of the module file `file` beside the running program.
Result<std::string> private_module_path(std::string_view file);

// Empty when `path` may be handed to dlopen; else why not: dlopen would wait
// forever on a FIFO's writer, and a device or a folder is no module either. A
// missing file is left to dlopen, whose text names it.
std::string not_loadable(const std::string& path);

}  // namespace oru
