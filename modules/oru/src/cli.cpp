#include "cli.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <keltram_sdk/base_url.hpp>
#include <zelto_core/media/router.hpp>
#include <zelto_util/utf8.hpp>

#include "commands.hpp"
#include "output.hpp"
#include "usage.hpp"

namespace oru {

namespace {

using Command = asio::awaitable<Outcome> (*)(Args);

// Arguments after the first `skip`.
Args rest(const Args& args, std::size_t skip) {
  return skip >= args.size() ? Args{} : Args(args.begin() + static_cast<std::ptrdiff_t>(skip), args.end());
}

asio::awaitable<Outcome> print_help(Args) {
  output::print(help_text());
  co_return Outcome{};
}

asio::awaitable<Outcome> print_description(Args) {
  output::print(fmt::format("{}\n", DESCRIPTION));
  co_return Outcome{};
}

asio::awaitable<Outcome> print_routes(Args) {
  output::print(zelto_core::media::router::render_routes());
  co_return Outcome{};
}

asio::awaitable<Outcome> print_version(Args) {
  output::print(fmt::format("zelto-oru {}\n", ORU_VERSION));
  co_return Outcome{};
}

struct Action {
  std::string_view word;
  Command command;
  bool takes_args;            // false: further arguments are ignored
  const CommandUsage* usage;  // printed instead when -h or --help stands among the arguments
};

// Runs one row: its usage when asked for, else the command.
asio::awaitable<Outcome> run_action(const Action& a, const Args& args) {
  if (a.usage != nullptr && asks_for_help(args)) {
    output::print(render_usage(*a.usage));
    co_return Outcome{};
  }
  // A named local: g++ 12 destroys a conditional's temporary twice across co_await.
  Args handed = a.takes_args ? args : Args{};
  co_return co_await a.command(std::move(handed));
}

const std::array<Action, 4> MEDIA_ACTIONS{{
    {"new", media_new, true, &NEW_USAGE},
    {"edit", media_edit, true, &EDIT_USAGE},
    {"ask", media_ask, true, &ASK_USAGE},
    {"routes", print_routes, false, &ROUTES_USAGE},
}};

asio::awaitable<Outcome> media(Args args) {
  const std::string action = args.empty() ? std::string() : args.front();
  if (action.empty()) {
    co_return tl::make_unexpected(
        usage("media <new|edit|ask|routes> …  (e.g. zelto-oru media new \"a duck\" --kind image)"));
  }
  if (action == "-h" || action == "--help") {
    output::print(render_usage(MEDIA_USAGE));
    co_return Outcome{};
  }
  for (const Action& a : MEDIA_ACTIONS) {
    if (a.word == action) {
      co_return co_await run_action(a, rest(args, 1));
    }
  }
  co_return tl::make_unexpected(
      usage(fmt::format("unknown media action '{}'. Expected: new, edit, ask, routes.", action)));
}

// chat reads its own -h and --help: its "--" can make them a prompt.
const std::array<Action, 8> COMMANDS{{
    {"help", print_help, false, nullptr},
    {"-h", print_help, false, nullptr},
    {"--help", print_help, false, nullptr},
    {"--describe", print_description, false, nullptr},
    {"--version", print_version, false, nullptr},
    {"-V", print_version, false, nullptr},
    {"chat", chat, true, nullptr},
    {"gallery", gallery, true, &GALLERY_USAGE},
}};

constexpr std::array<std::string_view, 5> ALIASES{"image", "video", "music", "speech", "tts"};

std::string_view host_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  return scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
}

}  // namespace

std::string alias_kind(std::string_view word) { return word == "tts" ? "speech" : std::string(word); }

std::string help_text() {
  return fmt::format(
      "zelto-oru — {}\n"
      "  media new \"prompt\" --kind image|video|music|speech [--model M] [--json]\n"
      "    image opts: --size WxH --quality low|medium|high --format png|jpeg|webp --count N\n"
      "                --transparent (alpha cutout, implies png) --style vivid|natural\n"
      "  media edit <file> \"instruction\" [--model M] [--json]   # image edit, auto-routed\n"
      "  media ask <file> \"question\" [--model M]                # text/code files\n"
      "  media routes                                           # print the routing table\n"
      "  chat \"prompt\" [--model M]                              # single-shot chat (stdin ok)\n"
      "  gallery [--json]                                       # generated files, newest first\n"
      "  aliases: image|video|music|tts|speech \"prompt\"  ==  media new --kind …\n"
      "  gateway: keltram-sdk → {} (key: ORU_API_KEY or `secrets get ORU_API_KEY`)\n",
      DESCRIPTION, host_of(keltram_sdk::DEFAULT_BASE_URL));
}

asio::awaitable<Outcome> run(Args args) {
  // Every command works on Unicode text only; refuse other bytes before anything else.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!zelto_util::utf8::is_utf8(args[i])) {
      co_return tl::make_unexpected(usage(fmt::format("argument {} is not valid UTF-8", i + 1)));
    }
  }
  const std::string word = args.empty() ? std::string("help") : args.front();
  for (const Action& c : COMMANDS) {
    if (c.word == word) {
      co_return co_await run_action(c, rest(args, 1));
    }
  }
  if (word == "media") {
    co_return co_await media(rest(args, 1));
  }
  if (std::find(ALIASES.begin(), ALIASES.end(), word) != ALIASES.end()) {
    Args media_args{"new", "--kind", alias_kind(word)};
    media_args.insert(media_args.end(), args.begin() + 1, args.end());
    co_return co_await media(std::move(media_args));
  }
  co_return tl::make_unexpected(
      usage(fmt::format("unknown command '{}'. Try: zelto-oru media new|edit|ask|routes, zelto-oru chat \"…\", "
                        "zelto-oru gallery. (search → zelto web; knowledge → zelto rag)",
                        word)));
}

}  // namespace oru
