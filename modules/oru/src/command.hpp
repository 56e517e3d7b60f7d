#pragma once
// The command line read once: `parse` turns the words after the program's name
// into one command, checked. The program and the module run the same `parse`
// on the same words, so both sides agree on what a command means.
#include <span>
#include <string>
#include <variant>

#include "command_args.hpp"
#include "fail.hpp"
#include "media_edit.hpp"
#include "media_new.hpp"
#include "usage.hpp"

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
  const CommandUsage* usage = nullptr;
  bool operator==(const ShowUsage&) const = default;
};
struct ListGallery {
  GalleryArgs args;
  bool operator==(const ListGallery&) const = default;
};
using LocalCommand = std::variant<ShowHelp, ShowDescription, ShowVersion, ShowRoutes, ShowUsage, ListGallery>;

// Commands that talk to the gateway, performed by the module. A chat without
// a prompt takes standard input's text; a media command's files are read there.
using RemoteCommand = std::variant<ChatArgs, AskArgs, NewOpts, EditOpts>;

using Command = std::variant<LocalCommand, RemoteCommand>;

// The command named by `words` (the arguments after the program's name), or
// the usage failure that the first offending word earns. Reads nothing.
Result<Command> parse(std::span<const std::string> words);

}  // namespace oru
