#pragma once
// The argument grammars of `chat`, `media ask` and `gallery`. Every argument
// of `chat` and `media ask` is accounted for: a flag, its value, the prompt,
// the file or the question; anything else is a usage failure naming it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fail.hpp"
#include "options.hpp"

namespace oru {

struct ChatArgs {
  static constexpr HelpTopic TOPIC = HelpTopic::Chat;
  std::optional<std::string> prompt;  // absent: read standard input
  std::string model;
  std::optional<std::string> idempotency_key;  // the job's name; absent: a fresh key
  bool help = false;  // -h or --help before the "--" that ends the flags; nothing else was checked
  bool operator==(const ChatArgs&) const = default;
};

// `--model`/`-m` take the next argument as the model wherever they stand (a
// trailing one leaves the default); the prompt is the one argument that is
// empty or does not begin with "-", or the one after "--". Another flag or a
// second prompt fails, naming it.
Result<ChatArgs> parse_chat_args(std::span<const std::string> args);

// The file of `media ask` that names standard input; a file called so is "./-".
inline constexpr std::string_view STANDARD_INPUT_FILE = "-";

// The most that `media ask` reads of its file or of standard input, in MiB:
// well below what an answer may hold (2 GiB); more is refused before anything
// is sent.
inline constexpr std::size_t ASK_INPUT_LIMIT_MIB = 512;

struct AskArgs {
  static constexpr HelpTopic TOPIC = HelpTopic::Ask;
  std::string file;
  std::string question;
  std::string model;
  std::optional<std::string> idempotency_key;  // the job's name; absent: a fresh key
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
  std::optional<std::string> dir;           // this folder instead of the gallery folder
  bool preview = false;                     // pictures under the paths
  std::optional<std::string> preview_when;  // their --preview word; none: ORU_PREVIEW's, else auto
  std::vector<std::string> ignored;         // the other words, in order
  bool operator==(const GalleryArgs&) const = default;
};

// Looks for the exact arguments "--json", "--html", "--long", the filters and
// "--dir" with their values (the next argument, verbatim), and ignores other words;
// another word that begins with "-" fails, naming the accepted flags;
// --json and --html at once fail, naming both, as do a filter without its
// value, a limit below 0, a kind that media are never saved as and an empty folder.
// "--preview" takes the next argument unless it begins with "-" or is empty
// (whether it is a --preview word is checked after), or its value joined
// ("--preview=WORD").
Result<GalleryArgs> parse_gallery_args(std::span<const std::string> args);

}  // namespace oru
