#include "usage.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "command.hpp"

namespace oru {

namespace {

// "-k, --kind KIND": every spelling, then the value's name.
std::string flags_column(const Option& option) {
  std::string column;
  for (std::string_view spelling : {option.short_flag, option.flag, option.other_flag}) {
    if (!spelling.empty()) {
      column += column.empty() ? "" : ", ";
      column += spelling;
    }
  }
  if (!option.value.empty()) {
    column += fmt::format(" {}", option.value);
  }
  return column;
}

// "the voice (speech; default: the gateway's)".
std::string help_column(const Option& option) {
  std::string notes(option.scope);
  if (!option.default_value.empty()) {
    notes += fmt::format("{}default: {}", notes.empty() ? "" : "; ", option.default_value);
  }
  return notes.empty() ? std::string(option.help) : fmt::format("{} ({})", option.help, notes);
}

// The second line names every kind and alias that stands for media new.
consteval RowText<128> new_synopsis() {
  RowText<128> text;
  text.add("media new \"prompt\" --kind KIND [options]\n");
  for (const MediaKind& kind : NEW_KINDS) {
    text.add(&kind == &NEW_KINDS.front() ? "" : "|").add(kind.word);
  }
  for (const MediaKind& kind : NEW_KINDS) {
    for (std::string_view alias : kind.rule->aliases) {
      text.add("|").add(alias);
    }
  }
  return text.add(" \"prompt\" [options]");
}
constexpr auto NEW_SYNOPSIS = new_synopsis();

// The file types are those the route table sends to the image edit.
consteval RowText<256> edit_summary() {
  namespace router = zelto_core::media::router;
  RowText<256> text;
  text.add("Edits one image file (");
  std::string_view between;
  for (const router::EditRule& rule : router::EDIT_RULES) {
    if (rule.backend == router::Backend::ImageEdit) {
      text.add(between).add(rule.ext);
      between = ", ";
    }
  }
  return text.add(
      ") as the\n"
      "instruction says and saves the result in the gallery folder, or where --out or --out-dir says.");
}
constexpr auto EDIT_SUMMARY = edit_summary();

}  // namespace

const CommandUsage NEW_USAGE{
    HelpTopic::New,
    NEW_SYNOPSIS.view(),
    "Makes an image, a video, a music clip or speech from one prompt and saves it in the gallery\n"
    "folder ($HOME/Pictures/generated), or where --out or --out-dir says. tts is speech. A flag's\n"
    "value is the next argument.",
    NEW_OPTIONS,
    "image \"a duck on a pond\" --size 1024x1024 --count 2",
};

const CommandUsage EDIT_USAGE{
    HelpTopic::Edit,
    "media edit FILE \"instruction\" [--model M] [--out FILE | --out-dir DIR] [--json]",
    EDIT_SUMMARY.view(),
    EDIT_OPTIONS,
    "media edit shot.png \"make the sky blue\"",
};

const CommandUsage ASK_USAGE{
    HelpTopic::Ask,
    "media ask FILE \"question\" [--model M]\n"
    "media ask - \"question\" [--model M] < text",
    "Asks a chat model a question about one UTF-8 text or code file and prints the answer.\n"
    "FILE - is piped standard input (a terminal is never read); a file named - is ./-.",
    ASK_OPTIONS,
    "media ask notes.md \"summarise the open questions\"",
};

const CommandUsage ROUTES_USAGE{
    HelpTopic::Routes,
    "media routes",
    "Prints the media kinds with their providers and the file types that media edit takes.",
    ONLY_HELP,
    "media routes",
};

const CommandUsage CHAT_USAGE{
    HelpTopic::Chat,
    "chat [--model M] [--] \"prompt\"\n"
    "chat [--model M] < prompt.txt",
    "Single-shot chat: sends one prompt and prints the answer. Without a prompt argument,\n"
    "piped standard input is the prompt (a terminal is never read).",
    CHAT_OPTIONS,
    "chat \"explain Base64 in one sentence\" -m claude-sonnet-5",
};

const CommandUsage GALLERY_USAGE{
    HelpTopic::Gallery,
    "gallery [--json | --html] [--long] [--kind KIND] [--limit N] [--search TEXT] [--dir DIR]",
    "Lists the files in the gallery folder ($HOME/Pictures/generated), or in DIR, newest first.\n"
    "The page that --html prints loads no script and nothing from the network; save it and open it.\n"
    "Saved media remember their prompt, kind and model (extended attributes, see getfattr -d).",
    GALLERY_OPTIONS,
    "gallery --html > gallery.html",
};

const CommandUsage MEDIA_USAGE{
    HelpTopic::Media,
    "media new|edit|ask|routes ...",
    "Actions:\n"
    "  new     make an image, a video, music or speech from a prompt\n"
    "  edit    edit an image file with an instruction\n"
    "  ask     ask a question about a text or code file\n"
    "  routes  print the routing table\n"
    "Each action prints its own options with: zelto-oru media ACTION --help",
    ONLY_HELP,
    "media new \"a duck\" --kind image",
};

namespace {

// What a command that talks to the gateway reads from the environment, the
// settings of a company network among them.
constexpr std::string_view GATEWAY_ENVIRONMENT =
    "\nEnvironment:\n"
    "  ORU_API_KEY        the gateway key (else KELTRAM_API_KEY, else 'secrets get ORU_API_KEY')\n"
    "  ORU_BASE_URL       the gateway (default: https://api.keltram.ai)\n"
    "  ORU_EXTRA_CA_FILE  a PEM file of root certificates trusted besides the built-in ones,\n"
    "                     e.g. the root of a network that inspects TLS\n"
    "  https_proxy        the proxy for https (also HTTPS_PROXY, all_proxy, ALL_PROXY), with\n"
    "                     credentials in its URL if it wants them: http://USER:PASSWORD@HOST:PORT\n"
    "  no_proxy           hosts reached without the proxy: names, domains, addresses, CIDR blocks\n";

}  // namespace

const CommandUsage& usage_of(HelpTopic topic) {
  // Every topic is a case: one left out does not compile (-Wswitch).
  switch (topic) {
    case HelpTopic::Media:
      return MEDIA_USAGE;
    case HelpTopic::New:
      return NEW_USAGE;
    case HelpTopic::Edit:
      return EDIT_USAGE;
    case HelpTopic::Ask:
      return ASK_USAGE;
    case HelpTopic::Routes:
      return ROUTES_USAGE;
    case HelpTopic::Chat:
      return CHAT_USAGE;
    case HelpTopic::Gallery:
      return GALLERY_USAGE;
  }
  return MEDIA_USAGE;
}

std::string render_usage(const CommandUsage& usage) {
  std::string text;
  std::string_view synopsis = usage.synopsis;
  std::string_view lead = "Usage: ";
  while (!synopsis.empty()) {
    const std::size_t end = std::min(synopsis.find('\n'), synopsis.size());
    text += fmt::format("{}zelto-oru {}\n", lead, synopsis.substr(0, end));
    synopsis.remove_prefix(std::min(end + 1, synopsis.size()));
    lead = "       ";
  }
  text += fmt::format("\n{}\n\nOptions:\n", usage.summary);
  std::size_t width = 0;
  for (const Option& option : usage.options) {
    width = std::max(width, flags_column(option).size());
  }
  for (const Option& option : usage.options) {
    text += fmt::format("  {:<{}}  {}\n", flags_column(option), width, help_column(option));
  }
  if (talks_to_gateway(usage.topic)) {
    text += GATEWAY_ENVIRONMENT;
  }
  text += fmt::format("\nExample:\n  zelto-oru {}\n\nMore in the manual: man zelto-oru\n", usage.example);
  return text;
}

}  // namespace oru
