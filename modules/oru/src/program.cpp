#include "program.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>
#include <zelto_util/system_error.hpp>

#include "arguments.hpp"
#include "cli.hpp"
#include "gallery.hpp"
#include "output.hpp"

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

Outcome run(const Args& args, RemotePerformer perform) {
  auto command = parse(args);
  if (!command) {
    return tl::make_unexpected(command.error());
  }
  if (const auto* local = std::get_if<LocalCommand>(&*command)) {
    return run_local(*local);
  }
  const auto& remote = std::get<RemoteCommand>(*command);
  // Standard input is read here, so that a chat without a prompt fails without
  // the module; its bytes cross as they are.
  std::string input;
  if (const auto* chat = std::get_if<ChatArgs>(&remote); chat != nullptr && !chat->prompt) {
    input = read_input().value_or(std::string());
    if (auto prompt = chat_prompt(*chat, input); !prompt) {
      return tl::make_unexpected(prompt.error());
    }
  }
  if (const auto* ask = std::get_if<AskArgs>(&remote); ask != nullptr && ask->file == STANDARD_INPUT_FILE) {
    if (auto piped = refuse_terminal_input(); !piped) {
      return tl::make_unexpected(piped.error());
    }
  }
  return perform(remote, input);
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
                          output::print(render_usage(*shown.usage));
                          return Outcome{};
                        },
                        [](const ListGallery& gallery) { return list_gallery(gallery.args); },
                    },
                    command);
}

int finish(const Outcome& outcome) {
  if (!outcome) {
    output::print_error(outcome.error().line());
    return outcome.error().exit_status();
  }
  if (const int error = output::stdout_error(); error != 0) {
    // A reader that went away is no failure worth a line; a full disk is.
    if (error != EPIPE) {
      output::print_error(
          fmt::format("zelto-oru: cannot write standard output: {}\n", zelto_util::os_error_text(error)));
    }
    return 1;
  }
  return 0;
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
