// Performs a checked call in this process: the gateway module's side of the seam.
#include "gateway/sends.hpp"
#include "gateway_call.hpp"

namespace oru {

namespace {

asio::awaitable<Outcome> send(ChatArgs args) { return send_chat(std::move(args)); }
asio::awaitable<Outcome> send(AskArgs args) { return send_ask(std::move(args)); }
asio::awaitable<Outcome> send(NewOpts opts) { return make_media(std::move(opts)); }
asio::awaitable<Outcome> send(EditOpts opts) { return send_edit(std::move(opts)); }

}  // namespace

asio::awaitable<Outcome> perform(GatewayCall call) {
  return std::visit([](auto& checked) { return send(std::move(checked)); }, call.checked);
}

}  // namespace oru
