#include "commands.hpp"
#include "gateway_call.hpp"
#include "output.hpp"
#include "usage.hpp"

namespace oru {

// Arguments first, then stdin; the rest is the gateway module's.
asio::awaitable<Outcome> chat(Args args) {
  auto parsed = parse_chat_args(args);
  if (!parsed) {
    co_return tl::make_unexpected(parsed.error());
  }
  if (parsed->help) {
    output::print(render_usage(CHAT_USAGE));
    co_return Outcome{};
  }
  if (!parsed->prompt) {
    parsed->prompt = read_stdin();
  }
  if (!parsed->prompt) {
    co_return tl::make_unexpected(usage("chat needs a prompt (argument or stdin)"));
  }
  // The prompt after "--": whatever it looks like, it is the prompt again.
  Args command_line{"chat", "--model", parsed->model, "--", *parsed->prompt};
  GatewayCall call{std::move(command_line), std::move(*parsed)};
  co_return co_await perform(std::move(call));
}

}  // namespace oru
