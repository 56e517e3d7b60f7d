#pragma once
// The module's side: a remote command's words parsed again and performed, on
// an Asio runtime of the module's own.
#include <span>
#include <string>
#include <string_view>

namespace oru {

// Parses `words` and performs the remote command they name, the chat's prompt
// being `input` when the words hold none. Prints what the program would
// (output, failure line) and returns the exit status.
int perform_words(std::span<const std::string> words, std::string_view input);

}  // namespace oru
