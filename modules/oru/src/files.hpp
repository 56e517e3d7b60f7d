#pragma once
// Whole-file reads for the commands that send a local file.
#include <string>

#include <tl/expected.hpp>

namespace oru {

// The file's bytes, or the errno of the failing call.
tl::expected<std::string, int> read_whole_file(const std::string& path);

}  // namespace oru
