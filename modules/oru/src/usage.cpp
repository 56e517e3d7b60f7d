#include "usage.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace oru {

namespace {

constexpr UsageOption HELP{"-h, --help", "", "print this help and do nothing else"};
constexpr UsageOption SAVED_AS_JSON{"--json", "",
                                    "print the saved locations as one JSON array (default: one per line)"};
constexpr UsageOption CHAT_MODEL{"-m, --model", "M", "the chat model (default: claude-sonnet-5)"};

constexpr std::array NEW_OPTIONS{
    UsageOption{"-k, --kind", "KIND", "image, video, music or speech (required; the short forms set it)"},
    UsageOption{"-m, --model", "M",
                "the model (default: grok-imagine-image, grok-imagine-video, lyria or grok-3-tts, by kind)"},
    UsageOption{"--voice", "V", "the voice (speech; default: the gateway's)"},
    UsageOption{"--aspect", "RATIO", "the aspect ratio, e.g. 16:9 (image, video; default: the gateway's)"},
    UsageOption{"--size", "WxH", "the size in pixels, e.g. 1024x1024 (image; default: the gateway's)"},
    UsageOption{"-q, --quality", "Q", "low, medium or high (image; default: the gateway's)"},
    UsageOption{"-f, --format", "F",
                "png, jpeg or webp (image; default: png with a transparent background, "
                "else the gateway's)"},
    UsageOption{"--background, --bg", "B", "the background, e.g. transparent (image; default: the gateway's)"},
    UsageOption{"--transparent", "", "same as --background transparent"},
    UsageOption{"--style", "S", "vivid or natural (image; default: the gateway's)"},
    UsageOption{"--duration", "N", "the length in whole seconds (video, music; default: the gateway's)"},
    UsageOption{"--count", "N", "how many images (image; default: the gateway's)"},
    SAVED_AS_JSON,
    HELP,
};

constexpr std::array EDIT_OPTIONS{
    UsageOption{"-m, --model", "M", "the model (default: gpt-image-1)"},
    SAVED_AS_JSON,
    HELP,
};

constexpr std::array ASK_OPTIONS{
    CHAT_MODEL,
    HELP,
};

constexpr std::array CHAT_OPTIONS{
    CHAT_MODEL,
    UsageOption{"--", "", "end of options: the next argument is the prompt, even when it begins with \"-\""},
    HELP,
};

constexpr std::array GALLERY_OPTIONS{
    UsageOption{"--json", "", "print one JSON array (default: one path per line)"},
    UsageOption{"--html", "", "print one HTML page of thumbnails and players (not with --json)"},
    HELP,
};

constexpr std::array ONLY_HELP{HELP};

std::string flags_column(const UsageOption& option) {
  return option.value.empty() ? std::string(option.flags) : fmt::format("{} {}", option.flags, option.value);
}

}  // namespace

const CommandUsage NEW_USAGE{
    "media new \"prompt\" --kind KIND [options]\n"
    "image|video|music|speech|tts \"prompt\" [options]",
    "Makes an image, a video, a music clip or speech from one prompt and saves it in the gallery\n"
    "folder ($HOME/Pictures/generated). tts is speech. A flag's value is the next argument.",
    NEW_OPTIONS,
    "image \"a duck on a pond\" --size 1024x1024 --count 2",
};

const CommandUsage EDIT_USAGE{
    "media edit FILE \"instruction\" [--model M] [--json]",
    "Edits one image file (png, jpg, jpeg, gif, webp, bmp, tiff, tif, heic, heif) as the\n"
    "instruction says and saves the result in the gallery folder.",
    EDIT_OPTIONS,
    "media edit shot.png \"make the sky blue\"",
};

const CommandUsage ASK_USAGE{
    "media ask FILE \"question\" [--model M]",
    "Asks a chat model a question about one UTF-8 text or code file and prints the answer.",
    ASK_OPTIONS,
    "media ask notes.md \"summarise the open questions\"",
};

const CommandUsage ROUTES_USAGE{
    "media routes",
    "Prints the media kinds with their providers and the file types that media edit takes.",
    ONLY_HELP,
    "media routes",
};

const CommandUsage CHAT_USAGE{
    "chat [--model M] [--] \"prompt\"\n"
    "chat [--model M] < prompt.txt",
    "Single-shot chat: sends one prompt and prints the answer. Without a prompt argument,\n"
    "piped standard input is the prompt (a terminal is never read).",
    CHAT_OPTIONS,
    "chat \"explain Base64 in one sentence\" -m claude-sonnet-5",
};

const CommandUsage GALLERY_USAGE{
    "gallery [--json | --html]",
    "Lists the files in the gallery folder ($HOME/Pictures/generated), newest first. The page\n"
    "that --html prints loads no script and nothing from the network; save it and open it.",
    GALLERY_OPTIONS,
    "gallery --html > gallery.html",
};

const CommandUsage MEDIA_USAGE{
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
  for (const UsageOption& option : usage.options) {
    width = std::max(width, flags_column(option).size());
  }
  for (const UsageOption& option : usage.options) {
    text += fmt::format("  {:<{}}  {}\n", flags_column(option), width, option.text);
  }
  text += fmt::format("\nExample:\n  zelto-oru {}\n\nMore in the manual: man zelto-oru\n", usage.example);
  return text;
}

bool asks_for_help(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "-h" || arg == "--help"; });
}

}  // namespace oru
