#include "remote/perform.hpp"

#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include "remote/sends.hpp"  // first: the SDK's Asio header mends Boost 1.74's includes

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "command.hpp"
#include "output.hpp"
#include "fail.hpp"

namespace oru {

namespace {

asio::awaitable<Outcome> send(ChatArgs args, std::string_view) { return send_chat(std::move(args)); }
// The file "-" is read here, straight into the question: a copy handed over
// by the program would cost the input's size once more.
asio::awaitable<Outcome> send(AskArgs args, std::string_view) { return send_ask(std::move(args)); }
asio::awaitable<Outcome> send(MakeMedia command, std::string_view) { return make_media(std::move(command)); }
asio::awaitable<Outcome> send(MakeUnknownKind command, std::string_view) {
  return refuse_unknown_kind(std::move(command));
}
asio::awaitable<Outcome> send(EditOpts opts, std::string_view) { return send_edit(std::move(opts)); }

Result<RemoteCommand> checked(std::span<const std::string> words, std::string_view input) {
  auto command = parse(words);
  if (!command) {
    return tl::make_unexpected(command.error());
  }
  auto* remote = std::get_if<RemoteCommand>(&*command);
  if (remote == nullptr) {
    return tl::make_unexpected(runtime("the gateway module was given a command that is not its own"));
  }
  // The program took a missing prompt from standard input and checked it.
  if (auto* chat = std::get_if<ChatArgs>(remote); chat != nullptr && !chat->prompt) {
    chat->prompt.emplace(input);
  }
  return std::move(*remote);
}

}  // namespace

int perform_words(std::span<const std::string> words, std::string_view input) {
  auto command = checked(words, input);
  if (!command) {
    return finish(tl::make_unexpected(command.error()));
  }
  // The calling thread drives the runtime itself: the command starts at once,
  // with no thread to start (about a millisecond each) and no hand-over to
  // one. One command is one task whose steps run in sequence, so worker
  // threads would have nothing to do.
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::system_error& e) {
    output::print_error(
        fmt::format("zelto-oru: cannot start async runtime: {} (os error {})\n", e.code().message(), e.code().value()));
    return 1;
  }
  std::exception_ptr thrown;
  std::optional<Outcome> outcome;
  boost::asio::co_spawn(*runtime, std::visit([&](auto& call) { return send(std::move(call), input); }, *command),
                        [&](std::exception_ptr e, Outcome result) {
                          thrown = e;
                          outcome = std::move(result);
                        });
  // Returns once the command and everything it started have finished.
  // Running out of memory anywhere is a failure like any other, not an abort.
  try {
    runtime->run();
    if (thrown) {
      std::rethrow_exception(thrown);
    }
  } catch (const std::bad_alloc&) {
    output::print_error("zelto-oru: out of memory\n");
    return 1;
  }
  return finish(*outcome);
}

}  // namespace oru
