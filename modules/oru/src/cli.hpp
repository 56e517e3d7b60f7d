#pragma once
// The top-level words: the description, the help text and the kind aliases.
#include <string>
#include <string_view>

namespace oru {

inline constexpr std::string_view DESCRIPTION = "AI content — media new/edit/ask, gallery, chat";

// "speech" for "tts", the word itself otherwise.
std::string alias_kind(std::string_view word);

// Whether `word` is a command that stands for media new of its kind ("tts" included).
bool is_kind_alias(std::string_view word);

// The eleven lines of help, each ending in a line feed.
std::string help_text();

}  // namespace oru
