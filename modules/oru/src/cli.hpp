#pragma once
// Dispatch: the command words, the aliases and the help.
#include <string>
#include <string_view>

#include <keltram_sdk/async.hpp>

#include "arguments.hpp"
#include "fail.hpp"

namespace oru {

namespace asio = boost::asio;

inline constexpr std::string_view DESCRIPTION = "AI content — media new/edit/ask, gallery, chat";

// "speech" for "tts", the word itself otherwise.
std::string alias_kind(std::string_view word);

// The eleven lines of help, each ending in a line feed.
std::string help_text();

// Runs the command named by the first argument.
asio::awaitable<Outcome> run(Args args);

}  // namespace oru
