#pragma once
// The command line read once: `parse` turns the words after the program's name
// into one command, checked. The program and the module run the same `parse`
// on the same words, so both sides agree on what a command means.
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "command_args.hpp"
#include "fail.hpp"
#include "media_edit.hpp"
#include "media_new.hpp"
#include "options.hpp"

namespace oru {

// Commands the program runs itself, on the C library alone.
struct ShowHelp {
  bool operator==(const ShowHelp&) const = default;
};
struct ShowDescription {
  bool operator==(const ShowDescription&) const = default;
};
struct ShowVersion {
  bool operator==(const ShowVersion&) const = default;
};
struct ShowRoutes {
  bool operator==(const ShowRoutes&) const = default;
};
// One command's usage, asked for with -h or --help.
struct ShowUsage {
  HelpTopic topic = HelpTopic::Media;
  bool operator==(const ShowUsage&) const = default;
};
struct ListGallery {
  GalleryArgs args;
  bool operator==(const ListGallery&) const = default;
};
using LocalCommand = std::variant<ShowHelp, ShowDescription, ShowVersion, ShowRoutes, ShowUsage, ListGallery>;

// media new of a kind of the table: the kind resolved, and the options.
struct MakeMedia {
  static constexpr HelpTopic TOPIC = HelpTopic::New;
  const MediaKind& kind;
  NewOpts opts;
};

// media new of a kind not in the table, with --model: it fails as an unknown
// kind once the credentials are found, so that missing ones are reported first.
struct MakeUnknownKind {
  static constexpr HelpTopic TOPIC = HelpTopic::New;
  std::string kind;
};

// Commands that talk to the gateway, performed by the module. A chat without
// a prompt takes standard input's text; a media command's files are read there.
// Each names the help topic it belongs to.
using RemoteCommand = std::variant<ChatArgs, AskArgs, MakeMedia, MakeUnknownKind, EditOpts>;

namespace command_detail {
template <class... Commands>
constexpr bool any_of_topic(HelpTopic topic, std::type_identity<std::variant<Commands...>>) {
  return ((Commands::TOPIC == topic) || ...);
}
}  // namespace command_detail

// Whether the command of `topic` talks to the gateway: whether it is one of RemoteCommand's.
constexpr bool talks_to_gateway(HelpTopic topic) {
  return command_detail::any_of_topic(topic, std::type_identity<RemoteCommand>{});
}

using Command = std::variant<LocalCommand, RemoteCommand>;

// The command named by `words` (the arguments after the program's name), or
// the usage failure that the first offending word earns. Reads nothing.
Result<Command> parse(std::span<const std::string> words);

}  // namespace oru
