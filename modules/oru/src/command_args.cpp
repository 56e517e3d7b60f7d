#include "command_args.hpp"

#include <fmt/format.h>

#include "arguments.hpp"
#include "usage.hpp"

namespace oru {

namespace {

bool is_model_flag(std::string_view arg) { return CHAT_MODEL.spelt(arg); }

// For "--model=gpt" or "-m=gpt": how to write it; empty for anything else.
std::string equals_hint(std::string_view arg) {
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
    if (is_model_flag(arg) && i + 1 < args.size() && args[i + 1] == END_OF_OPTIONS.flag) {
      ++i;  // the model's value, not the end of the flags
    }
  }
  return false;
}

}  // namespace

Result<ChatArgs> parse_chat_args(std::span<const std::string> args) {
  ChatArgs parsed;
  parsed.model = CHAT_MODEL.default_value;
  if (chat_asks_for_help(args)) {
    parsed.help = true;
    return parsed;
  }
  bool flags_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!flags_ended && is_model_flag(arg)) {
      // A trailing --model keeps the default.
      if (i + 1 < args.size()) {
        parsed.model = args[++i];
      }
      continue;
    }
    if (!flags_ended && arg == END_OF_OPTIONS.flag) {
      flags_ended = true;
      continue;
    }
    if (!flags_ended && arg.starts_with('-')) {
      if (const std::string hint = equals_hint(arg); !hint.empty()) {
        return tl::make_unexpected(usage(fmt::format("unknown flag '{}'; {}", arg, hint)));
      }
      return tl::make_unexpected(usage(
          fmt::format("unknown flag '{}'. chat accepts {}/{} and {}; put {} before a prompt that begins with \"-\"",
                      arg, CHAT_MODEL.flag, CHAT_MODEL.short_flag, HELP_OPTION.flag, END_OF_OPTIONS.flag)));
    }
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
  std::vector<const std::string*> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_model_flag(args[i])) {
      if (i + 1 < args.size()) {
        parsed.model = args[++i];
      }
      continue;
    }
    positionals.push_back(&args[i]);
    if (positionals.size() < 3) {
      continue;
    }
    // A "--model=x" among them is the likelier slip than the third argument itself.
    for (const std::string* arg : positionals) {
      if (const std::string hint = equals_hint(*arg); !hint.empty()) {
        return tl::make_unexpected(
            usage(fmt::format("media ask takes <file> and one quoted question; '{}' is not a flag: {}", *arg, hint)));
      }
    }
    return tl::make_unexpected(usage(fmt::format(
        "media ask takes <file> and one quoted question; '{}' is a third argument (did you forget quotes?)", args[i])));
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

}  // namespace oru
