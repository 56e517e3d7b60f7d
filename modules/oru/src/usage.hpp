#pragma once
// Each command's own usage: its synopsis and every option it takes, written
// once, so that `--help`, the parsers' tests and the documents can be held to it.
#include <span>
#include <string>
#include <string_view>

namespace oru {

struct UsageOption {
  std::string_view flags;  // every spelling, e.g. "-k, --kind"
  std::string_view value;  // the value's name in the synopsis, e.g. "M"; empty for a switch
  std::string_view text;   // what it does, its values and its default
};

struct CommandUsage {
  std::string_view synopsis;  // one or more lines, each without "zelto-oru " or a line feed
  std::string_view summary;
  std::span<const UsageOption> options;
  std::string_view example;  // one command line, without "zelto-oru "
};

extern const CommandUsage NEW_USAGE;
extern const CommandUsage EDIT_USAGE;
extern const CommandUsage ASK_USAGE;
extern const CommandUsage ROUTES_USAGE;
extern const CommandUsage CHAT_USAGE;
extern const CommandUsage GALLERY_USAGE;
extern const CommandUsage MEDIA_USAGE;

// The text that `--help` prints for one command; it ends with a line feed.
std::string render_usage(const CommandUsage& usage);

// Whether "-h" or "--help" stands anywhere among `args`.
bool asks_for_help(std::span<const std::string> args);

}  // namespace oru
