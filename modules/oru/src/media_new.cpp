#include "commands.hpp"

namespace oru {

asio::awaitable<Outcome> media_new(Args) {
  co_return tl::make_unexpected(runtime("media new is not available in this build yet"));
}

}  // namespace oru
