// `chat` and `media ask`: one chat request, its answer's text printed.
#include <fmt/format.h>
#include <keltram_sdk/chat.hpp>
#include <zelto_util/system_error.hpp>
#include <zelto_util/utf8.hpp>

#include "files.hpp"
#include "gateway/access.hpp"
#include "gateway/sends.hpp"
#include "output.hpp"

namespace oru {

namespace {

// Sent as the system message, ahead of the user message that carries the file and the question.
inline constexpr std::string_view ASK_SYSTEM_PROMPT = "You answer questions about the provided file. Be concise.";

// The shared last step of both commands: a failure to build the client or to get an answer is
// returned as the outcome, and nothing is printed here unless an answer came.
asio::awaitable<Outcome> ask_gateway(keltram_sdk::ChatRequest request) {
  auto gateway = build_client("chat");
  if (!gateway) {
    co_return tl::make_unexpected(gateway.error());
  }
  auto answer = co_await gateway->chat(request);
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  output::print(fmt::format("{}\n", answer->text()));
  co_return Outcome{};
}

}  // namespace

asio::awaitable<Outcome> send_chat(ChatArgs args) {
  keltram_sdk::ChatRequest request;
  request.model = std::move(args.model);
  // The prompt must hold a value by now, as it is dereferenced without a check.
  request.messages.push_back(keltram_sdk::ChatMessage::user(std::move(*args.prompt)));
  co_return co_await ask_gateway(std::move(request));
}

// The file, then credentials, then the gateway.
asio::awaitable<Outcome> send_ask(AskArgs args) {
  const std::string& file = args.file;
  auto content = read_whole_file(file);
  if (!content) {
    co_return tl::make_unexpected(
        runtime(fmt::format("cannot read {}: {}", file, zelto_util::os_error_text(content.error()))));
  }
  // The content goes into the message as text, so anything that is not UTF-8 is turned away before
  // a client is built.
  if (!zelto_util::utf8::is_utf8(*content)) {
    co_return tl::make_unexpected(runtime(
        fmt::format("{} is binary; multimodal vision ask is not wired in this module — use a text/code file, or "
                    "generate/edit with `media new`/`media edit`",
                    file)));
  }
  keltram_sdk::ChatRequest request;
  request.model = std::move(args.model);
  request.messages.push_back(keltram_sdk::ChatMessage::system(std::string(ASK_SYSTEM_PROMPT)));
  // File and question travel in one user message, the question last: for a.txt holding "hi" it
  // reads "File a.txt:", "hi" and "Question: ...", with blank lines between.
  request.messages.push_back(
      keltram_sdk::ChatMessage::user(fmt::format("File {}:\n\n{}\n\nQuestion: {}", file, *content, args.question)));
  co_return co_await ask_gateway(std::move(request));
}

}  // namespace oru
