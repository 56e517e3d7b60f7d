#include "commands.hpp"

namespace oru {

asio::awaitable<Outcome> gallery(Args) {
  co_return tl::make_unexpected(runtime("gallery is not available in this build yet"));
}

}  // namespace oru
