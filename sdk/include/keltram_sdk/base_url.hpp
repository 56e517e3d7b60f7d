#pragma once
// The gateway's production origin: scheme and host, no path, no trailing slash.
#include <keltram_sdk/config.hpp>

#include <string_view>

namespace keltram_sdk {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.keltram.ai";

}  // namespace keltram_sdk
