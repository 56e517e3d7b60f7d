#pragma once
// The commands that the dispatch tables run; each takes the arguments after its words.
#include "cli.hpp"

namespace oru {

asio::awaitable<Outcome> media_new(Args args);
asio::awaitable<Outcome> media_edit(Args args);
asio::awaitable<Outcome> media_ask(Args args);
asio::awaitable<Outcome> chat(Args args);
asio::awaitable<Outcome> gallery(Args args);

}  // namespace oru
