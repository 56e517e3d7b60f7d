#include "commands.hpp"

namespace oru {

asio::awaitable<Outcome> media_edit(Args) {
  co_return tl::make_unexpected(runtime("media edit is not available in this build yet"));
}

}  // namespace oru
