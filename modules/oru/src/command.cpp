/*
 * Turns the program's words into one Command or a usage failure. The first word picks the command,
 * the words after it go to that command's grammar, and the parsed form is then checked for options
 * that contradict each other. Help, version, gallery and routes come out as local commands; chat
 * and the media actions that make, edit or ask come out as remote ones. Kind aliases are rewritten
 * as "new" words and take the same path as media.
 */
#include "command.hpp"

#include <array>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>
#include <zelto_util/utf8.hpp>

#include "preview.hpp"

namespace oru {

namespace {

using Words = std::span<const std::string>;

// An empty list stays empty, since subspan(1) on an empty span is undefined.
Words rest(Words words) { return words.empty() ? words : words.subspan(1); }

// Callers pass one concrete form, such as ShowHelp{}; it converts to LocalCommand or RemoteCommand
// at the call and is wrapped in Command here.
Result<Command> local(LocalCommand command) { return Command{std::move(command)}; }
Result<Command> remote(RemoteCommand command) { return Command{std::move(command)}; }

Result<Command> parse_chat(Words args) {
  auto parsed = parse_chat_args(args);
  if (!parsed) {
    return tl::make_unexpected(parsed.error());
  }
  if (parsed->help) {
    return local(ShowUsage{HelpTopic::Chat});
  }
  return remote(std::move(*parsed));
}

// "out/", "." or "..": a name that can only be a folder's.
bool names_a_folder(std::string_view file) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept. "a.png"
  // gives "a.png", "out/" gives "" and "out/.." gives "..".
  const std::string_view last = file.substr(file.rfind('/') + 1);
  return last.empty() || last == "." || last == "..";
}

// With --model an unknown kind waits for the credentials, which the module seeks.
Result<void> check_out_place(const std::optional<std::string>& out, const std::optional<std::string>& out_dir) {
  if (out && out_dir) {
    return tl::make_unexpected(usage(fmt::format("{} and {} do not go together", OUT_FILE.flag, OUT_DIR.flag)));
  }
  // Empty values are refused before the folder test below, which would also match "" and print a
  // message with a blank name.
  for (const auto& [value, flag] : {std::pair{&out, OUT_FILE.flag}, std::pair{&out_dir, OUT_DIR.flag}}) {
    if (*value && (*value)->empty()) {
      return tl::make_unexpected(usage(fmt::format("{} needs a value", flag)));
    }
  }
  if (out && names_a_folder(*out)) {
    return tl::make_unexpected(usage(
        fmt::format("{} {} names a folder; to save into it, use {} {}", OUT_FILE.flag, *out, OUT_DIR.flag, *out)));
  }
  return {};
}

// The checks run in a fixed order and the first fault is the one reported. The tests for a missing
// prompt and kind come before the lines that dereference the kind.
Result<Command> parse_new(Words args) {
  auto opts = parse_new_opts(args);
  if (!opts) {
    return tl::make_unexpected(opts.error());
  }
  if (!opts->prompt) {
    return tl::make_unexpected(usage("media new needs a prompt: media new \"a duck\" --kind image"));
  }
  if (!opts->kind) {
    return tl::make_unexpected(
        usage(fmt::format("media new needs --kind. {}", zelto_core::media::router::supported_kinds())));
  }
  const MediaKind* kind = find_media_kind(*opts->kind);
  // A kind that is not found is refused here only when no model is given; with one, `kind` stays
  // null through the remaining checks and is tested again before it is dereferenced.
  if (!kind && !opts->model) {
    return tl::make_unexpected(unknown_media_kind(*opts->kind));
  }
  if (auto place = check_out_place(opts->out, opts->out_dir); !place) {
    return tl::make_unexpected(place.error());
  }
  if (auto agreed = check_out_format(*opts); !agreed) {
    return tl::make_unexpected(agreed.error());
  }
  if (auto preview = check_preview(opts->preview); !preview) {
    return tl::make_unexpected(preview.error());
  }
  // A single file cannot hold several media: --count 1 passes with it, --count 2 fails.
  if (opts->out && opts->count && *opts->count > 1) {
    return tl::make_unexpected(
        usage(fmt::format("{} saves one medium, and --count {} asks for more; use {} for several", OUT_FILE.flag,
                          *opts->count, OUT_DIR.flag)));
  }
  if (!kind) {
    // Only the kind's name goes on; the other options have been checked by now and are dropped.
    return remote(MakeUnknownKind{std::move(*opts->kind)});
  }
  return remote(MakeMedia{*kind, std::move(*opts)});
}

Result<Command> parse_edit(Words args) {
  auto opts = parse_edit_opts(args);
  if (!opts) {
    return tl::make_unexpected(opts.error());
  }
  if (!opts->file) {
    return tl::make_unexpected(usage("media edit needs a file: media edit shot.png \"…\""));
  }
  if (!opts->instruction) {
    return tl::make_unexpected(usage("media edit needs an instruction (quoted)"));
  }
  if (auto place = check_out_place(opts->out, opts->out_dir); !place) {
    return tl::make_unexpected(place.error());
  }
  if (auto preview = check_preview(opts->preview); !preview) {
    return tl::make_unexpected(preview.error());
  }
  return remote(std::move(*opts));
}

Result<Command> parse_ask(Words args) {
  auto parsed = parse_ask_args(args);
  if (!parsed) {
    return tl::make_unexpected(parsed.error());
  }
  return remote(std::move(*parsed));
}

Result<Command> parse_gallery(Words args) {
  auto parsed = parse_gallery_args(args);
  if (!parsed) {
    return tl::make_unexpected(parsed.error());
  }
  if (auto preview = check_preview(parsed->preview_when); !preview) {
    return tl::make_unexpected(preview.error());
  }
  return local(ListGallery{*parsed});
}

// Ignores its arguments, so "media routes extra" still shows the routes.
Result<Command> parse_routes(Words) { return local(ShowRoutes{}); }

struct Action {
  std::string_view word;
  // Receives the words after the action's own word.
  Result<Command> (*parse)(Words args);
  HelpTopic topic;  // shown instead when -h or --help stands among the arguments
};

// The messages in parse_media spell these words out by hand, so a new row needs them changed too.
const std::array<Action, 4> MEDIA_ACTIONS{{
    {"new", parse_new, HelpTopic::New},
    {"edit", parse_edit, HelpTopic::Edit},
    {"ask", parse_ask, HelpTopic::Ask},
    {"routes", parse_routes, HelpTopic::Routes},
}};

// Help is looked for before the grammar runs, so "media new --help" works without a prompt or a
// kind.
Result<Command> parse_action(const Action& action, Words args) {
  if (asks_for_help(args)) {
    return local(ShowUsage{action.topic});
  }
  return action.parse(args);
}

Result<Command> parse_media(Words args) {
  // An empty first word is treated like a missing one and gets the same usage message.
  const std::string_view action = args.empty() ? std::string_view() : std::string_view(args.front());
  if (action.empty()) {
    return tl::make_unexpected(
        usage("media <new|edit|ask|routes> …  (e.g. zelto-oru media new \"a duck\" --kind image)"));
  }
  if (action == "-h" || action == "--help") {
    return local(ShowUsage{HelpTopic::Media});
  }
  for (const Action& a : MEDIA_ACTIONS) {
    if (a.word == action) {
      return parse_action(a, rest(args));
    }
  }
  return tl::make_unexpected(
      usage(fmt::format("unknown media action '{}'. Expected: new, edit, ask, routes.", action)));
}

}  // namespace

// `words` starts at the command, without the program's name. The round-trip fuzzer expects the
// words `serialise` writes for a command to parse to an equal one, so a change to a grammar or a
// check here must keep the two in step.
Result<Command> parse(std::span<const std::string> words) {
  // Every command works on Unicode text only; refuse other bytes before anything else.
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The message gives the argument's position, counted from 1, rather than its undecodable
    // bytes.
    if (!zelto_util::utf8::is_utf8(words[i])) {
      return tl::make_unexpected(usage(fmt::format("argument {} is not valid UTF-8", i + 1)));
    }
  }
  // No words at all means the same as "help".
  const std::string_view word = words.empty() ? std::string_view("help") : std::string_view(words.front());
  const Words args = rest(words);
  if (word == "help" || word == "-h" || word == "--help") {
    return local(ShowHelp{});
  }
  if (word == "--describe") {
    return local(ShowDescription{});
  }
  if (word == "--version" || word == "-V") {
    return local(ShowVersion{});
  }
  // chat reads its own -h and --help: its "--" can make them a prompt.
  if (word == "chat") {
    return parse_chat(args);
  }
  if (word == "gallery") {
    return asks_for_help(args) ? local(ShowUsage{HelpTopic::Gallery}) : parse_gallery(args);
  }
  if (word == "media") {
    return parse_media(args);
  }
  if (is_kind_alias(word)) {
    // With K for what alias_kind gives, the alias followed by "a duck" --json becomes new --kind K
    // "a duck" --json. The user's words keep their order behind the kind, and help asked of an
    // alias shows the usage of "new". parse_media only views this local list, which lives until
    // the call returns.
    Args media_args{"new", "--kind", alias_kind(word)};
    media_args.insert(media_args.end(), args.begin(), args.end());
    return parse_media(media_args);
  }
  return tl::make_unexpected(
      usage(fmt::format("unknown command '{}'. Try: zelto-oru media new|edit|ask|routes, zelto-oru chat \"…\", "
                        "zelto-oru gallery. (search → zelto web; knowledge → zelto rag)",
                        word)));
}

}  // namespace oru
