#pragma once
// What the module does for each remote command: the files it reads,
// the credentials, one request, and what comes back printed or saved.
#include <keltram_sdk/async.hpp>

#include "command.hpp"

namespace oru {

namespace asio = boost::asio;

// Prints the chat answer's text.
asio::awaitable<Outcome> send_chat(ChatArgs args);
// Sends the file (UTF-8 text only, ASK_INPUT_LIMIT_MIB at most) with the
// question, or standard input's text for the file "-"; prints the answer's text.
asio::awaitable<Outcome> send_ask(AskArgs args);
// Makes the media of one kind and saves them in the gallery.
asio::awaitable<Outcome> make_media(MakeMedia command);
// Fails as an unknown kind, once credentials are found.
asio::awaitable<Outcome> refuse_unknown_kind(MakeUnknownKind command);
// Edits the image file and saves the result in the gallery.
asio::awaitable<Outcome> send_edit(EditOpts opts);

}  // namespace oru
