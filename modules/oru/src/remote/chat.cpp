// `chat` and `media ask`: one chat request, its answer's text printed.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <keltram_sdk/chat.hpp>
#include <zelto_util/system_error.hpp>
#include <zelto_util/terminal_text.hpp>
#include <zelto_util/utf8.hpp>

#include "files.hpp"
#include "remote/access.hpp"
#include "remote/sends.hpp"
#include "output.hpp"

namespace oru {

namespace {

// Bytes escaped per write on a terminal: the escaped copy stays small
// however long the answer is.
constexpr std::size_t TERMINAL_PIECE = std::size_t{64} << 10;

// The answer's text, written from where it lies in the answer (never joined
// or copied whole). On a terminal its control characters are escaped, line
// feeds kept, so a model cannot drive the terminal; a pipe or a file gets the
// bytes exactly as they came.
void print_answer(const keltram_sdk::ChatResponse& answer) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::string escaped;
  for (const keltram_sdk::ContentBlock& block : answer.content) {
    if (block.type != "text" || !block.text) {
      continue;
    }
    std::string_view rest = *block.text;
    if (!terminal) {
      output::print(rest);
      continue;
    }
    while (!rest.empty()) {
      std::size_t n = std::min(rest.size(), TERMINAL_PIECE);
      // Never cut a character in two: back off over at most three continuation bytes.
      for (std::size_t back = 0; n < rest.size() && back < 3 && n > 1 && (rest[n] & 0xC0) == 0x80; ++back) {
        --n;
      }
      escaped.clear();
      zelto_util::append_terminal_text(escaped, rest.substr(0, n));
      output::print(escaped);
      rest.remove_prefix(n);
    }
  }
  output::print("\n");
}

inline constexpr std::string_view ASK_SYSTEM_PROMPT = "You answer questions about the provided file. Be concise.";

asio::awaitable<Outcome> ask_gateway(keltram_sdk::ChatRequest request) {
  auto client = build_client("chat");
  if (!client) {
    co_return tl::make_unexpected(client.error());
  }
  auto answer = co_await client->chat(std::move(request));
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  print_answer(*answer);
  co_return Outcome{};
}

}  // namespace

asio::awaitable<Outcome> send_chat(ChatArgs args) {
  keltram_sdk::ChatRequest request;
  request.model = std::move(args.model);
  request.messages.push_back(keltram_sdk::ChatMessage::user(std::move(*args.prompt)));
  co_return co_await ask_gateway(std::move(request));
}

// The file, then credentials, then the gateway.
asio::awaitable<Outcome> send_ask(AskArgs args, std::optional<std::string> piped) {
  const std::string& file = args.file;
  auto content = piped ? tl::expected<std::string, int>(std::move(*piped)) : read_whole_file(file);
  if (!content) {
    co_return tl::make_unexpected(
        runtime(fmt::format("cannot read {}: {}", file, zelto_util::os_error_text(content.error()))));
  }
  if (!zelto_util::utf8::is_utf8(*content)) {
    co_return tl::make_unexpected(runtime(
        fmt::format("{} is binary; multimodal vision ask is not wired in this module — use a text/code file, or "
                    "generate/edit with `media new`/`media edit`",
                    file)));
  }
  keltram_sdk::ChatRequest request;
  request.model = std::move(args.model);
  request.messages.push_back(keltram_sdk::ChatMessage::system(std::string(ASK_SYSTEM_PROMPT)));
  request.messages.push_back(
      keltram_sdk::ChatMessage::user(fmt::format("File {}:\n\n{}\n\nQuestion: {}", file, *content, args.question)));
  co_return co_await ask_gateway(std::move(request));
}

}  // namespace oru
