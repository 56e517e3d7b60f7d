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

// Standard input whole, exactly as piped, for `media ask -`; a terminal is
// never waited on.
Result<std::string> read_piped_input() {
  if (::isatty(STDIN_FILENO) == 1) {
    return tl::make_unexpected(
        usage("media ask - reads standard input, which is a terminal; pipe the text in, e.g. "
              "git diff | zelto-oru media ask - \"review this\""));
  }
  auto read = zelto_util::read_to_end(STDIN_FILENO);
  if (!read) {
    return tl::make_unexpected(
        runtime(fmt::format("cannot read standard input: {}", zelto_util::os_error_text(read.error()))));
  }
  return std::move(*read);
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
  // Standard input is read here, so that a chat without a prompt fails without
  // the module; the prompt crosses as its text, `media ask -`'s input as its bytes.
  std::string input;
  if (const auto* chat = std::get_if<ChatArgs>(&remote); chat != nullptr && !chat->prompt) {
    auto prompt = piped_prompt();
    if (!prompt) {
      return tl::make_unexpected(prompt.error());
    }
    input = std::move(*prompt);
  }
  if (const auto* ask = std::get_if<AskArgs>(&remote); ask != nullptr && ask->file == STANDARD_INPUT_FILE) {
    auto piped = read_piped_input();
    if (!piped) {
      return tl::make_unexpected(piped.error());
    }
    input = std::move(*piped);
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
