#include "commands.hpp"
#include "gateway_call.hpp"

namespace oru {

// Arguments first; the file is read by the gateway module.
asio::awaitable<Outcome> media_ask(Args args) {
  auto parsed = parse_ask_args(args);
  if (!parsed) {
    co_return tl::make_unexpected(parsed.error());
  }
  Args command_line{"media", "ask"};
  command_line.insert(command_line.end(), args.begin(), args.end());
  // Named, not a temporary: g++ 12 can destroy a temporary twice across co_await.
  GatewayCall call{std::move(command_line), std::move(*parsed)};
  co_return co_await perform(std::move(call));
}

}  // namespace oru
