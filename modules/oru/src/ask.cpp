#include "commands.hpp"
#include "gateway_call.hpp"

namespace oru {

// Arguments first; the file is read by the gateway module.
asio::awaitable<Outcome> media_ask(Args args) {
  auto parsed = parse_ask_args(args);
  if (!parsed) {
    co_return tl::make_unexpected(parsed.error());
  }
  GatewayCall call{media_command_line("ask", args), std::move(*parsed)};
  co_return co_await perform(std::move(call));
}

}  // namespace oru
