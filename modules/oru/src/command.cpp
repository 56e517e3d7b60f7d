#include "command.hpp"

#include <array>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>
#include <zelto_util/utf8.hpp>

#include "cli.hpp"
#include "preview.hpp"

namespace oru {

namespace {

using Words = std::span<const std::string>;

Words rest(Words words) { return words.empty() ? words : words.subspan(1); }

Result<Command> local(LocalCommand command) { return Command{std::move(command)}; }
Result<Command> remote(RemoteCommand command) { return Command{std::move(command)}; }

Result<Command> parse_chat(Words args) {
  auto parsed = parse_chat_args(args);
  if (!parsed) {
    return tl::make_unexpected(parsed.error());
  }
  if (parsed->help) {
    return local(ShowUsage{&CHAT_USAGE});
  }
  return remote(std::move(*parsed));
}

// With --model an unknown kind waits for the credentials, which the module seeks.
Result<void> check_out_place(const std::optional<std::string>& out, const std::optional<std::string>& out_dir) {
  if (out && out_dir) {
    return tl::make_unexpected(usage(fmt::format("{} and {} do not go together", OUT_FILE.flag, OUT_DIR.flag)));
  }
  for (const auto& [value, flag] : {std::pair{&out, OUT_FILE.flag}, std::pair{&out_dir, OUT_DIR.flag}}) {
    if (*value && (*value)->empty()) {
      return tl::make_unexpected(usage(fmt::format("{} needs a value", flag)));
    }
  }
  return {};
}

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
  if (!find_media_kind(*opts->kind) && !opts->model) {
    return tl::make_unexpected(unknown_media_kind(*opts->kind));
  }
  if (auto place = check_out_place(opts->out, opts->out_dir); !place) {
    return tl::make_unexpected(place.error());
  }
  if (auto preview = check_preview(opts->preview); !preview) {
    return tl::make_unexpected(preview.error());
  }
  if (opts->out && opts->count && *opts->count > 1) {
    return tl::make_unexpected(
        usage(fmt::format("{} saves one medium, and --count {} asks for more; use {} for several", OUT_FILE.flag,
                          *opts->count, OUT_DIR.flag)));
  }
  return remote(std::move(*opts));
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
  return local(ListGallery{*parsed});
}

Result<Command> parse_routes(Words) { return local(ShowRoutes{}); }

struct Action {
  std::string_view word;
  Result<Command> (*parse)(Words args);
  const CommandUsage* usage;  // the command instead when -h or --help stands among the arguments
};

const std::array<Action, 4> MEDIA_ACTIONS{{
    {"new", parse_new, &NEW_USAGE},
    {"edit", parse_edit, &EDIT_USAGE},
    {"ask", parse_ask, &ASK_USAGE},
    {"routes", parse_routes, &ROUTES_USAGE},
}};

Result<Command> parse_action(const Action& action, Words args) {
  if (asks_for_help(args)) {
    return local(ShowUsage{action.usage});
  }
  return action.parse(args);
}

Result<Command> parse_media(Words args) {
  const std::string_view action = args.empty() ? std::string_view() : std::string_view(args.front());
  if (action.empty()) {
    return tl::make_unexpected(
        usage("media <new|edit|ask|routes> …  (e.g. zelto-oru media new \"a duck\" --kind image)"));
  }
  if (action == "-h" || action == "--help") {
    return local(ShowUsage{&MEDIA_USAGE});
  }
  for (const Action& a : MEDIA_ACTIONS) {
    if (a.word == action) {
      return parse_action(a, rest(args));
    }
  }
  return tl::make_unexpected(
      usage(fmt::format("unknown media action '{}'. Expected: new, edit, ask, routes.", action)));
}

// The words of one media action, its arguments after them.
Args media_words(std::string_view action, std::initializer_list<std::string_view> words = {}) {
  Args out{"media", std::string(action)};
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

void add_value(Args& words, std::string_view flag, const std::optional<std::string>& value) {
  if (value) {
    words.emplace_back(flag);
    words.push_back(*value);
  }
}

void add_value(Args& words, std::string_view flag, const std::optional<std::int32_t>& value) {
  if (value) {
    words.emplace_back(flag);
    words.push_back(std::to_string(*value));
  }
}

Args serialise_local(const LocalCommand& command) {
  if (std::holds_alternative<ShowDescription>(command)) {
    return {"--describe"};
  }
  if (std::holds_alternative<ShowVersion>(command)) {
    return {"--version"};
  }
  if (std::holds_alternative<ShowRoutes>(command)) {
    return media_words("routes");
  }
  if (const auto* gallery = std::get_if<ListGallery>(&command)) {
    Args words{"gallery"};
    if (gallery->args.json) {
      words.emplace_back("--json");
    }
    if (gallery->args.html) {
      words.emplace_back("--html");
    }
    if (gallery->args.long_form) {
      words.emplace_back("--long");
    }
    add_value(words, GALLERY_KIND.flag, gallery->args.kind);
    add_value(words, GALLERY_LIMIT.flag, gallery->args.limit);
    add_value(words, GALLERY_SEARCH.flag, gallery->args.search);
    if (gallery->args.preview) {
      words.emplace_back(GALLERY_PREVIEW.flag);
      if (gallery->args.preview_when) {
        words.push_back(*gallery->args.preview_when);
      }
    }
    return words;
  }
  if (const auto* shown = std::get_if<ShowUsage>(&command); shown != nullptr && shown->usage != nullptr) {
    const CommandUsage* usage = shown->usage;
    if (usage == &CHAT_USAGE) {
      return {"chat", "--help"};
    }
    if (usage == &GALLERY_USAGE) {
      return {"gallery", "--help"};
    }
    for (const Action& a : MEDIA_ACTIONS) {
      if (usage == a.usage) {
        return media_words(a.word, {"--help"});
      }
    }
    return {"media", "--help"};
  }
  return {"help"};
}

Args serialise_remote(const RemoteCommand& command) {
  if (const auto* chat = std::get_if<ChatArgs>(&command)) {
    // After "--" the prompt is the prompt whatever it looks like.
    Args words{"chat", "--model", chat->model};
    if (chat->prompt) {
      words.emplace_back("--");
      words.push_back(*chat->prompt);
    }
    return words;
  }
  if (const auto* ask = std::get_if<AskArgs>(&command)) {
    return media_words("ask", {"--model", ask->model, ask->file, ask->question});
  }
  if (const auto* opts = std::get_if<NewOpts>(&command)) {
    // Prompts never begin with "-", so the prompt may stand anywhere.
    Args words = media_words("new");
    add_value(words, "--kind", opts->kind);
    add_value(words, "--model", opts->model);
    add_value(words, "--voice", opts->voice);
    add_value(words, "--aspect", opts->aspect);
    add_value(words, "--size", opts->size);
    add_value(words, "--quality", opts->quality);
    add_value(words, "--format", opts->format);
    add_value(words, "--background", opts->background);
    add_value(words, "--style", opts->style);
    add_value(words, "--duration", opts->duration);
    add_value(words, "--count", opts->count);
    add_value(words, OUT_FILE.flag, opts->out);
    add_value(words, OUT_DIR.flag, opts->out_dir);
    if (opts->json) {
      words.emplace_back("--json");
    }
    add_value(words, PREVIEW.flag, opts->preview);
    if (opts->prompt) {
      words.push_back(*opts->prompt);
    }
    return words;
  }
  const auto& edit = std::get<EditOpts>(command);
  Args words = media_words("edit");
  add_value(words, "--model", edit.model);
  add_value(words, OUT_FILE.flag, edit.out);
  add_value(words, OUT_DIR.flag, edit.out_dir);
  if (edit.json) {
    words.emplace_back("--json");
  }
  add_value(words, PREVIEW.flag, edit.preview);
  // A file or an instruction that begins with "--" never parses.
  if (edit.file) {
    words.push_back(*edit.file);
  }
  if (edit.instruction) {
    words.push_back(*edit.instruction);
  }
  return words;
}

}  // namespace

Result<Command> parse(std::span<const std::string> words) {
  // Every command works on Unicode text only; refuse other bytes before anything else.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!zelto_util::utf8::is_utf8(words[i])) {
      return tl::make_unexpected(usage(fmt::format("argument {} is not valid UTF-8", i + 1)));
    }
  }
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
    return asks_for_help(args) ? local(ShowUsage{&GALLERY_USAGE}) : parse_gallery(args);
  }
  if (word == "media") {
    return parse_media(args);
  }
  if (is_kind_alias(word)) {
    Args media_args{"new", "--kind", alias_kind(word)};
    media_args.insert(media_args.end(), args.begin(), args.end());
    return parse_media(media_args);
  }
  return tl::make_unexpected(
      usage(fmt::format("unknown command '{}'. Try: zelto-oru media new|edit|ask|routes, zelto-oru chat \"…\", "
                        "zelto-oru gallery. (search → zelto web; knowledge → zelto rag)",
                        word)));
}

Args serialise(const Command& command) {
  if (const auto* local_command = std::get_if<LocalCommand>(&command)) {
    return serialise_local(*local_command);
  }
  return serialise_remote(std::get<RemoteCommand>(command));
}

}  // namespace oru
