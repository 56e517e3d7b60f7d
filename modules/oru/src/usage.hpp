#pragma once
// Each command's `--help`: its synopsis, summary and example, with its option
// table (options.hpp) rendered as the options list. The program's side only.
#include <span>
#include <string>
#include <string_view>

#include "options.hpp"

namespace oru {

struct CommandUsage {
  HelpTopic topic;
  std::string_view synopsis;  // one or more lines, each without "zelto-oru " or a line feed
  std::string_view summary;
  std::span<const Option> options;  // the command's table, in the order --help lists them
  std::string_view example;         // one command line, without "zelto-oru "
};

extern const CommandUsage NEW_USAGE;
extern const CommandUsage EDIT_USAGE;
extern const CommandUsage ASK_USAGE;
extern const CommandUsage ROUTES_USAGE;
extern const CommandUsage CHAT_USAGE;
extern const CommandUsage GALLERY_USAGE;
extern const CommandUsage MEDIA_USAGE;

// The usage of `topic`.
const CommandUsage& usage_of(HelpTopic topic);

// The text that `--help` prints for one command; it ends with a line feed.
std::string render_usage(const CommandUsage& usage);

}  // namespace oru
