#pragma once
// The top-level help: the description and the eleven lines of help.
#include <string>
#include <string_view>

namespace oru {

inline constexpr std::string_view DESCRIPTION = "AI content — media new/edit/ask, gallery, chat";

// The eleven lines of help, each ending in a line feed.
std::string help_text();

}  // namespace oru
