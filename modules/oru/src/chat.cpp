#include "commands.hpp"

namespace oru {

asio::awaitable<Outcome> chat(Args) {
  co_return tl::make_unexpected(runtime("chat is not available in this build yet"));
}

asio::awaitable<Outcome> media_ask(Args) {
  co_return tl::make_unexpected(runtime("media ask is not available in this build yet"));
}

}  // namespace oru
