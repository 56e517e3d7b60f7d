#include "cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <keltram_sdk/base_url.hpp>
#include <zelto_core/media/router.hpp>
#include <zelto_util/terminal_text.hpp>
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

const std::string& Fail::message() const {
  static const std::string none;
  if (const auto* u = std::get_if<Usage>(&value)) {
    return u->message;
  }
  if (const auto* r = std::get_if<Runtime>(&value)) {
    return r->message;
  }
  return none;
}

int Fail::exit_status() const {
  if (const auto* reported = std::get_if<Reported>(&value)) {
    return reported->status;
  }
  return std::holds_alternative<Usage>(value) ? 2 : 1;
}

std::string Fail::line() const {
  if (std::holds_alternative<Reported>(value)) {
    return {};
  }
  // Messages quote the gateway and file names: one line, no terminal control.
  if (std::holds_alternative<Usage>(value)) {
    return fmt::format("{}\n", zelto_util::terminal_safe(message()));
  }
  return fmt::format("zelto-oru: {}\n", zelto_util::terminal_safe(message()));
}

Fail usage(std::string_view message) { return Fail{Fail::Usage{std::string(message)}}; }

Fail runtime(std::string message) { return Fail{Fail::Runtime{std::move(message)}}; }

Result<std::string> next(ArgCursor& cursor, std::string_view flag) {
  if (cursor.done()) {
    return tl::make_unexpected(usage(fmt::format("{} needs a value", flag)));
  }
  return cursor.take();
}

Result<std::int32_t> parse_i32(std::string_view value, std::string_view flag) {
  auto bad = [&] { return tl::make_unexpected(usage(fmt::format("{} needs an integer, got '{}'", flag, value))); };
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  // Parse the magnitude wide so that -2147483648 fits before the sign is applied.
  std::int64_t magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 2147483648LL) {
      return bad();
    }
  }
  const std::int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value > INT32_MAX) {
    return bad();
  }
  return static_cast<std::int32_t>(signed_value);
}

std::optional<std::string> read_stdin() {
  if (::isatty(STDIN_FILENO)) {
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (!zelto_util::utf8::is_utf8(data)) {
    return std::nullopt;
  }
  const std::string_view trimmed = zelto_util::utf8::trim_white_space(data);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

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
  co_return tl::make_unexpected(usage(fmt::format(
      "unknown command '{}'. Try: zelto-oru media new|edit|ask|routes, zelto-oru chat \"…\", "
      "zelto-oru gallery. (search → zelto web; knowledge → zelto rag)",
      word)));
}

}  // namespace oru
