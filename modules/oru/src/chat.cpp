#include <fmt/format.h>
#include <keltram_sdk/chat.hpp>
#include <zelto_core/text.hpp>

#include "access.hpp"
#include "command_args.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "output.hpp"

namespace oru {

namespace {

inline constexpr std::string_view DEFAULT_CHAT_MODEL = "claude-sonnet-5";
inline constexpr std::string_view ASK_SYSTEM_PROMPT = "You answer questions about the provided file. Be concise.";

// The argument after the first "--model", else the default; a trailing "--model" is no error.
std::string model_flag(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model") {
      return i + 1 < args.size() ? args[i + 1] : std::string(DEFAULT_CHAT_MODEL);
    }
  }
  return std::string(DEFAULT_CHAT_MODEL);
}

// The first argument that is empty or does not begin with "-".
std::optional<std::string> first_prompt_word(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg.empty() || arg.front() != '-') {
      return arg;
    }
  }
  return std::nullopt;
}

asio::awaitable<Outcome> ask_gateway(keltram_sdk::ChatRequest request) {
  auto gateway = client();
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

ChatArgs parse_chat_args(std::span<const std::string> args) { return {first_prompt_word(args), model_flag(args)}; }

Result<AskArgs> parse_ask_args(std::span<const std::string> args) {
  if (args.empty()) {
    return tl::make_unexpected(usage("media ask needs a file: media ask notes.md \"summarise\""));
  }
  if (args.size() == 1) {
    return tl::make_unexpected(usage("media ask needs a question (quoted)"));
  }
  return AskArgs{args[0], args[1], model_flag(args)};
}

// Arguments first, then stdin, then credentials, then the gateway.
asio::awaitable<Outcome> chat(Args args) {
  ChatArgs parsed = parse_chat_args(args);
  if (!parsed.prompt) {
    parsed.prompt = read_stdin();
  }
  if (!parsed.prompt) {
    co_return tl::make_unexpected(usage("chat needs a prompt (argument or stdin)"));
  }
  keltram_sdk::ChatRequest request;
  request.model = std::move(parsed.model);
  request.messages.push_back(keltram_sdk::ChatMessage::user(std::move(*parsed.prompt)));
  co_return co_await ask_gateway(std::move(request));
}

// Arguments first, then the file, then credentials, then the gateway.
asio::awaitable<Outcome> media_ask(Args args) {
  auto parsed = parse_ask_args(args);
  if (!parsed) {
    co_return tl::make_unexpected(parsed.error());
  }
  const std::string& file = parsed->file;
  const std::string& question = parsed->question;
  auto content = read_whole_file(file);
  if (!content) {
    co_return tl::make_unexpected(
        runtime(fmt::format("cannot read {}: {}", file, zelto_core::text::os_error_text(content.error()))));
  }
  if (!zelto_core::text::is_utf8(*content)) {
    co_return tl::make_unexpected(runtime(fmt::format(
        "{} is binary; multimodal vision ask is not wired in this module — use a text/code file, or "
        "generate/edit with `media new`/`media edit`",
        file)));
  }
  keltram_sdk::ChatRequest request;
  request.model = parsed->model;
  request.messages.push_back(keltram_sdk::ChatMessage::system(std::string(ASK_SYSTEM_PROMPT)));
  request.messages.push_back(
      keltram_sdk::ChatMessage::user(fmt::format("File {}:\n\n{}\n\nQuestion: {}", file, *content, question)));
  co_return co_await ask_gateway(std::move(request));
}

}  // namespace oru
