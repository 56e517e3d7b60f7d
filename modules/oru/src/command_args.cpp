/*
 * Fills one struct per command (`chat`, `media ask`, `gallery`) from its words, or fails with a
 * usage message. A table for each command pairs option rows with the functions that store their
 * values, and a static_assert stops the build when a listed option has no binding. The three
 * parsers share one loop: a word taken from the cursor goes to `take_bound`, which fails, handles
 * it, or leaves it to the parser. They differ in what is left over: `chat` accepts a single
 * prompt, `media ask` collects a file and a question, and `gallery` sets plain words aside but
 * refuses unknown flags.
 */
#include "command_args.hpp"

#include <fmt/format.h>

#include <array>

#include "bindings.hpp"
#include "media_new.hpp"

namespace oru {

namespace {

bool is_model_flag(std::string_view arg) { return CHAT_MODEL.spelt(arg); }

// A trailing --model keeps the default.
constexpr std::array<Binding<ChatArgs>, 2> CHAT_BINDINGS{{
    {row(CHAT_OPTIONS, "--model"), set_text<&ChatArgs::model>, true},
    {row(CHAT_OPTIONS, "--idempotency-key"), set_idempotency_key<&ChatArgs::idempotency_key>},
}};
static_assert(every_row_is_bound<ChatArgs>(CHAT_OPTIONS, CHAT_BINDINGS), "an option of chat is listed but not parsed");

constexpr std::array<Binding<AskArgs>, 2> ASK_BINDINGS{{
    {row(ASK_OPTIONS, "--model"), set_text<&AskArgs::model>, true},
    {row(ASK_OPTIONS, "--idempotency-key"), set_idempotency_key<&AskArgs::idempotency_key>},
}};
static_assert(every_row_is_bound<AskArgs>(ASK_OPTIONS, ASK_BINDINGS),
              "an option of media ask is listed but not parsed");

// The kind that files are saved as, named by its word or an alias of it ("tts").
Result<void> set_saved_kind(GalleryArgs& parsed, const Option& option, std::string value) {
  // Two lookups, the kind's own word first, then the names files are saved under; only when both
  // miss does the value fail.
  const MediaKind* kind = find_kind_word(value);
  if (kind == nullptr) {
    kind = find_saved_kind(value);
  }
  if (kind == nullptr) {
    std::string kinds;
    // Joins the words for the message with "or " before the last one: three kinds a, b and c read
    // "a, b, or c".
    for (const MediaKind* saved : SAVED_KINDS) {
      kinds += fmt::format("{}{}", saved == SAVED_KINDS.back() ? "or " : "", saved->word);
      kinds += saved == SAVED_KINDS.back() ? "" : ", ";
    }
    return tl::make_unexpected(usage(fmt::format("unknown kind '{}'. gallery {} takes {}", value, option.flag, kinds)));
  }
  // The table's word is stored, not what was typed, because the gallery filter compares kinds as
  // exact strings; an alias kept as typed would match no file recorded under the word.
  parsed.kind = std::string(kind->word);
  return {};
}

// The folder after --dir; an empty one names no folder.
Result<void> set_listed_folder(GalleryArgs& parsed, const Option& option, std::string value) {
  if (value.empty()) {
    return tl::make_unexpected(usage(fmt::format("{} needs a value", option.flag)));
  }
  parsed.dir = std::move(value);
  return {};
}

// Pictures under the paths, by the word after --preview when one follows.
Result<void> set_gallery_preview(GalleryArgs& parsed, const Option&, std::string value) {
  parsed.preview = true;
  // An empty value leaves `preview_when` unset, which later code can tell apart from a word the
  // user gave.
  if (!value.empty()) {
    parsed.preview_when = std::move(value);
  }
  return {};
}

// The value may be left out: a flag next, or nothing, leaves it out.
bool is_preview_value(std::string_view word) { return !word.empty() && !word.starts_with('-'); }

consteval const Option* gallery_row(std::string_view flag) { return row(GALLERY_OPTIONS, flag); }

// The 0 given to `--limit` is its lowest value. The listing casts the limit to `size_t`, where -1
// would turn into a huge number and cut nothing; 0 lists no files.
constexpr std::array<Binding<GalleryArgs>, 8> GALLERY_BINDINGS{{
    {gallery_row("--json"), set_on<&GalleryArgs::json>},
    {gallery_row("--html"), set_on<&GalleryArgs::html>},
    {gallery_row("--long"), set_on<&GalleryArgs::long_form>},
    {gallery_row("--kind"), set_saved_kind},
    {gallery_row("--limit"), set_number<&GalleryArgs::limit, 0>},
    {gallery_row("--search"), set_text<&GalleryArgs::search>},
    {gallery_row("--dir"), set_listed_folder},
    {gallery_row("--preview"), set_gallery_preview, false, is_preview_value, true},
}};
static_assert(every_row_is_bound<GalleryArgs>(GALLERY_OPTIONS, GALLERY_BINDINGS),
              "an option of gallery is listed but not parsed");

// For "--model=gpt" or "-m=gpt": how to write it; empty for anything else.
std::string equals_hint(std::string_view arg) {
  // Splits at the first '=', so "-m=a=b" gives the flag "-m" and the value "a=b", and the hint
  // ends in "-m a=b".
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos || !is_model_flag(arg.substr(0, eq))) {
    return {};
  }
  return fmt::format("write the value as the next argument: {} {}", arg.substr(0, eq), arg.substr(eq + 1));
}

// Help is asked for by -h or --help anywhere before the "--" that ends the flags.
bool chat_asks_for_help(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (HELP_OPTION.spelt(arg)) {
      return true;
    }
    if (arg == END_OF_OPTIONS.flag) {
      return false;
    }
    const bool takes_value = is_model_flag(arg) || IDEMPOTENCY_KEY.spelt(arg);
    // In `--model -- --help` the "--" is the model's value, so the scan steps over it and still
    // finds `--help`. Other values are not skipped: `--model -h` asks for help.
    if (takes_value && i + 1 < args.size() && args[i + 1] == END_OF_OPTIONS.flag) {
      ++i;  // the flag's value, not the end of the flags
    }
  }
  return false;
}

}  // namespace

Result<ChatArgs> parse_chat_args(std::span<const std::string> args) {
  ChatArgs parsed;
  parsed.model = CHAT_MODEL.default_value;
  // Runs before the real loop, so a request for help wins over an unknown flag or a second prompt
  // elsewhere in the words.
  if (chat_asks_for_help(args)) {
    parsed.help = true;
    return parsed;
  }
  bool flags_ended = false;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    // Once "--" has been seen, words skip the flag checks altogether, so even "--model" is then a
    // prompt.
    if (!flags_ended) {
      if (arg == END_OF_OPTIONS.flag) {
        flags_ended = true;
        continue;
      }
      auto bound = take_bound<ChatArgs>(CHAT_BINDINGS, arg, cursor, parsed);
      if (!bound) {
        return tl::make_unexpected(bound.error());
      }
      if (*bound) {
        continue;
      }
      if (arg.starts_with('-')) {
        if (const std::string hint = equals_hint(arg); !hint.empty()) {
          return tl::make_unexpected(usage(fmt::format("unknown flag '{}'; {}", arg, hint)));
        }
        return tl::make_unexpected(usage(fmt::format(
            "unknown flag '{}'. chat accepts {}/{}, {} and {}; put {} before a prompt that begins with \"-\"", arg,
            CHAT_MODEL.flag, CHAT_MODEL.short_flag, IDEMPOTENCY_KEY.flag, HELP_OPTION.flag, END_OF_OPTIONS.flag)));
      }
    }
    // Tests whether a prompt is present, not whether it has text: an empty prompt "" counts, and a
    // word after it is a second one.
    if (parsed.prompt) {
      return tl::make_unexpected(
          usage(fmt::format("chat takes a single quoted prompt; '{}' is a second one (did you forget quotes?)", arg)));
    }
    parsed.prompt = arg;
  }
  return parsed;
}

Result<AskArgs> parse_ask_args(std::span<const std::string> args) {
  AskArgs parsed;
  parsed.model = CHAT_MODEL.default_value;
  // Holds pointers, not copies, so `take` must return references to strings that outlive the loop.
  std::vector<const std::string*> positionals;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    auto bound = take_bound<AskArgs>(ASK_BINDINGS, arg, cursor, parsed);
    if (!bound) {
      return tl::make_unexpected(bound.error());
    }
    if (*bound) {
      continue;
    }
    positionals.push_back(&arg);
    if (positionals.size() < 3) {
      continue;
    }
    // A "--model=x" among them is the likelier slip than the third argument itself.
    for (const std::string* arg : positionals) {
      // For `--model=gpt notes.md "why"` the third positional is "why", but the message names
      // "--model=gpt" and suggests `--model gpt`.
      if (const std::string hint = equals_hint(*arg); !hint.empty()) {
        return tl::make_unexpected(
            usage(fmt::format("media ask takes <file> and one quoted question; '{}' is not a flag: {}", *arg, hint)));
      }
    }
    return tl::make_unexpected(usage(fmt::format(
        "media ask takes <file> and one quoted question; '{}' is a third argument (did you forget quotes?)", arg)));
  }
  if (positionals.empty()) {
    return tl::make_unexpected(usage("media ask needs a file: media ask notes.md \"summarise\""));
  }
  if (positionals.size() == 1) {
    return tl::make_unexpected(usage("media ask needs a question (quoted)"));
  }
  parsed.file = *positionals[0];
  parsed.question = *positionals[1];
  return parsed;
}

Result<GalleryArgs> parse_gallery_args(std::span<const std::string> args) {
  GalleryArgs parsed;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    auto bound = take_bound<GalleryArgs>(GALLERY_BINDINGS, arg, cursor, parsed);
    if (!bound) {
      return tl::make_unexpected(bound.error());
    }
    // With several views a mistyped flag ("--htm") would silently print
    // another form, so a word that looks like a flag must be one; any other
    // word is ignored.
    if (!*bound && arg.starts_with('-')) {
      return tl::make_unexpected(
          usage(fmt::format("unknown flag '{}'. gallery accepts {}", arg, accepted_flags(GALLERY_OPTIONS))));
    }
    if (!*bound) {
      // Kept in order rather than dropped, so that `list_gallery` can point out one that names a
      // folder.
      parsed.ignored.push_back(arg);
    }
  }
  // Checked after the loop, so the order of the two flags does not matter and an unknown flag is
  // reported first.
  if (parsed.json && parsed.html) {
    return tl::make_unexpected(
        usage(fmt::format("gallery prints {} or {}, not both", GALLERY_JSON.flag, GALLERY_HTML.flag)));
  }
  return parsed;
}

}  // namespace oru
