#pragma once
// simdjson, opened on the first request rather than linked: commands that never
// read an answer load neither it nor the C++ runtime library it pulls in. The
// few names of it that the inline reader refers to (four functions, two
// tables) are defined here; the functions are forwarded to the library.
#include <string>

#include <tl/expected.hpp>

namespace keltram_sdk::json_library {

// Opens the library once per process (the forwarded functions open it too);
// the reason when it cannot be opened or lacks a function. Without it, every
// parse fails with simdjson's UNSUPPORTED_ARCHITECTURE and UTF-8 is checked here.
tl::expected<void, std::string> load();

}  // namespace keltram_sdk::json_library
