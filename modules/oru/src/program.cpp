#include "program.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/system_error.hpp>

#include "arguments.hpp"
#include "cli.hpp"
#include "gallery.hpp"
#include "output.hpp"
#include "usage.hpp"

namespace oru {

namespace {

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

// `media ask -` never waits on a terminal. What is piped is read by the
// module, straight into the question, so that it is held once.
Result<void> refuse_terminal_input() {
  if (::isatty(STDIN_FILENO) == 1) {
    return tl::make_unexpected(
        usage("media ask - reads standard input, which is a terminal; pipe the text in, e.g. "
              "git diff | zelto-oru media ask - \"review this\""));
  }
  return {};
}

// The chat's prompt from standard input's bytes, trimmed; "chat needs a
// prompt …" when they hold none.
Result<std::string> piped_prompt() {
  if (auto text = read_stdin()) {
    return std::move(*text);
  }
  return tl::make_unexpected(usage("chat needs a prompt (argument or stdin)"));
}

Outcome run(const Args& args, RemotePerformer perform) {
  auto command = parse(args);
  if (!command) {
    return tl::make_unexpected(command.error());
  }
  if (const auto* local = std::get_if<LocalCommand>(&*command)) {
    return run_local(*local);
  }
  const auto& remote = std::get<RemoteCommand>(*command);
  // A chat's standard input is read here, so that a chat without a prompt
  // fails without the module; the prompt crosses as its text.
  std::string input;
  if (const auto* chat = std::get_if<ChatArgs>(&remote); chat != nullptr && !chat->prompt) {
    auto prompt = piped_prompt();
    if (!prompt) {
      return tl::make_unexpected(prompt.error());
    }
    input = std::move(*prompt);
  }
  if (const auto* ask = std::get_if<AskArgs>(&remote); ask != nullptr && ask->file == STANDARD_INPUT_FILE) {
    if (auto piped = refuse_terminal_input(); !piped) {
      return tl::make_unexpected(piped.error());
    }
  }
  return perform(args, input);
}

}  // namespace

Outcome run_local(const LocalCommand& command) {
  return std::visit(overloaded{
                        [](const ShowHelp&) {
                          output::print(help_text());
                          return Outcome{};
                        },
                        [](const ShowDescription&) {
                          output::print(fmt::format("{}\n", DESCRIPTION));
                          return Outcome{};
                        },
                        [](const ShowVersion&) {
                          output::print(fmt::format("zelto-oru {}\n", ORU_VERSION));
                          return Outcome{};
                        },
                        [](const ShowRoutes&) {
                          output::print(zelto_core::media::router::render_routes());
                          return Outcome{};
                        },
                        [](const ShowUsage& shown) {
                          output::print(render_usage(usage_of(shown.topic)));
                          return Outcome{};
                        },
                        [](const ListGallery& gallery) { return list_gallery(gallery.args); },
                    },
                    command);
}

int run_program(const Args& args, RemotePerformer perform) {
  // Running out of memory is a failure like any other, not an abort.
  try {
    return finish(run(args, perform));
  } catch (const std::bad_alloc&) {
    output::print_error("zelto-oru: out of memory\n");
    return 1;
  }
}

}  // namespace oru
