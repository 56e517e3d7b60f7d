#pragma once
// Whole-file reads for the commands that send a local file.
#include <string>

#include <tl/expected.hpp>

namespace oru {

// Every byte of `fd` from its offset on, or the errno of the failing call.
tl::expected<std::string, int> read_whole_fd(int fd);

}  // namespace oru
