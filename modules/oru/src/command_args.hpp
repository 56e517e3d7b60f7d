#pragma once
// The argument grammars of `chat`, `media ask` and `gallery`. Every argument
// of `chat` and `media ask` is accounted for: a flag, its value, the prompt,
// the file or the question; anything else is a usage failure naming it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fail.hpp"

namespace oru {

struct ChatArgs {
  std::optional<std::string> prompt;  // absent: read standard input
  std::string model;
  bool help = false;  // -h or --help before the "--" that ends the flags; nothing else was checked
  bool operator==(const ChatArgs&) const = default;
};

// `--model`/`-m` take the next argument as the model wherever they stand (a
// trailing one leaves the default); the prompt is the one argument that is
// empty or does not begin with "-", or the one after "--". Another flag or a
// second prompt fails, naming it.
Result<ChatArgs> parse_chat_args(std::span<const std::string> args);

// The chat's prompt: its argument, else the text of `input` (standard input's
// bytes, trimmed); "chat needs a prompt …" when neither holds one.
Result<std::string> chat_prompt(const ChatArgs& args, std::string_view input);

// The file of `media ask` that names standard input; a file called so is "./-".
inline constexpr std::string_view STANDARD_INPUT_FILE = "-";

struct AskArgs {
  std::string file;
  std::string question;
  std::string model;
  bool operator==(const AskArgs&) const = default;
};

// FILE and QUESTION are the first two arguments that are neither `--model`/`-m`
// nor its value, whatever they look like; a third fails, naming it.
Result<AskArgs> parse_ask_args(std::span<const std::string> args);

struct GalleryArgs {
  bool json = false;
  bool html = false;
  bool long_form = false;                   // each file's provenance too
  std::optional<std::string> kind;          // only files of this kind
  std::optional<std::int32_t> limit;        // only the newest this many
  std::optional<std::string> search;        // only files whose prompt holds it, ASCII case ignored
  bool preview = false;                     // pictures under the paths
  std::optional<std::string> preview_when;  // their --preview word; none: ORU_PREVIEW's, else auto
  bool operator==(const GalleryArgs&) const = default;
};

// Looks for the exact arguments "--json", "--html", "--long" and the filters
// with their values (the next argument, verbatim), and ignores the rest;
// --json and --html at once fail, naming both, as do a filter without its
// value, a limit below 0 and a kind that media are never saved as.
// "--preview" takes the next argument only when it is one of its words.
Result<GalleryArgs> parse_gallery_args(std::span<const std::string> args);

}  // namespace oru
