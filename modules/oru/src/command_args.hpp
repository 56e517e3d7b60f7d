#pragma once
// The small argument grammars of `chat`, `media ask` and `gallery`; nothing
// in them fails except a missing file or question of `media ask`.
#include <optional>
#include <span>
#include <string>

#include "cli.hpp"

namespace oru {

struct ChatArgs {
  std::optional<std::string> prompt;  // absent: read standard input
  std::string model;
};

// The prompt is the first argument that is empty or does not begin with "-";
// the model is the argument after the first "--model", else the default.
ChatArgs parse_chat_args(std::span<const std::string> args);

struct AskArgs {
  std::string file;
  std::string question;
  std::string model;
};

// The first two arguments as they are, and the model as for chat (over all arguments).
Result<AskArgs> parse_ask_args(std::span<const std::string> args);

// Whether any argument is exactly "--json"; the rest are ignored.
bool parse_gallery_json(std::span<const std::string> args);

}  // namespace oru
