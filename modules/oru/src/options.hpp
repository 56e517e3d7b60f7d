#pragma once
// Each command's options, written once: one table per command drives its
// parser, its `--help` (usage.hpp) and its "accepts …" message, and the tests
// hold the manual page and the completions to the same tables.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "media_new.hpp"

namespace oru {

struct Option {
  std::string_view flag = {};           // the long spelling, named in "needs a value", e.g. "--kind"
  std::string_view short_flag = {};     // e.g. "-k"; empty for none
  std::string_view other_flag = {};     // a second long spelling, e.g. "--bg"; empty for none
  std::string_view value = {};          // the value's name in the synopsis, e.g. "M"; empty for a switch
  std::string_view default_value = {};  // what holds without the option, e.g. "the gateway's"; empty when not told
  std::string_view scope = {};          // what it applies to or goes with, e.g. "image"; empty for all
  std::string_view help = {};           // what it does
  std::string_view same_as = {};        // the flag it is a short way to set, e.g. "--background"; empty for none

  // Whether `arg` is one of its spellings.
  constexpr bool spelt(std::string_view arg) const {
    return arg == flag || (!short_flag.empty() && arg == short_flag) || (!other_flag.empty() && arg == other_flag);
  }
};

inline constexpr Option HELP_OPTION{
    .flag = "--help", .short_flag = "-h", .help = "print this help and do nothing else"};
inline constexpr Option SAVED_AS_JSON{
    .flag = "--json", .default_value = "one per line", .help = "print the saved locations as one JSON array"};
inline constexpr Option CHAT_MODEL{
    .flag = "--model", .short_flag = "-m", .value = "M", .default_value = "claude-sonnet-5", .help = "the chat model"};

inline constexpr Option NEW_KIND{.flag = "--kind",
                                 .short_flag = "-k",
                                 .value = "KIND",
                                 .scope = "required; the short forms set it",
                                 .help = MADE_KIND_WORDS.view()};
inline constexpr Option NEW_MODEL{
    .flag = "--model", .short_flag = "-m", .value = "M", .default_value = MADE_KIND_MODELS.view(), .help = "the model"};
inline constexpr Option NEW_VOICE{
    .flag = "--voice", .value = "V", .default_value = "the gateway's", .scope = "speech", .help = "the voice"};
inline constexpr Option NEW_ASPECT{.flag = "--aspect",
                                   .value = "RATIO",
                                   .default_value = "the gateway's",
                                   .scope = "image, video",
                                   .help = "the aspect ratio, e.g. 16:9"};
inline constexpr Option NEW_SIZE{.flag = "--size",
                                 .value = "WxH",
                                 .default_value = "the gateway's",
                                 .scope = "image",
                                 .help = "the size in pixels, e.g. 1024x1024"};
inline constexpr Option NEW_QUALITY{.flag = "--quality",
                                    .short_flag = "-q",
                                    .value = "Q",
                                    .default_value = "the gateway's",
                                    .scope = "image",
                                    .help = "low, medium or high"};
inline constexpr Option NEW_FORMAT{.flag = "--format",
                                   .short_flag = "-f",
                                   .value = "F",
                                   .default_value = "png with a transparent background, else the gateway's",
                                   .scope = "image",
                                   .help = "png, jpeg or webp"};
inline constexpr Option NEW_BACKGROUND{.flag = "--background",
                                       .other_flag = "--bg",
                                       .value = "B",
                                       .default_value = "the gateway's",
                                       .scope = "image",
                                       .help = "the background, e.g. transparent"};
inline constexpr Option NEW_TRANSPARENT{
    .flag = "--transparent", .help = "same as --background transparent", .same_as = "--background"};
inline constexpr Option NEW_STYLE{
    .flag = "--style", .value = "S", .default_value = "the gateway's", .scope = "image", .help = "vivid or natural"};
inline constexpr Option NEW_DURATION{.flag = "--duration",
                                     .value = "N",
                                     .default_value = "the gateway's",
                                     .scope = "video, music",
                                     .help = "the length in whole seconds"};
inline constexpr Option NEW_COUNT{
    .flag = "--count", .value = "N", .default_value = "the gateway's", .scope = "image", .help = "how many images"};

inline constexpr Option OUT_FILE{.flag = "--out",
                                 .short_flag = "-o",
                                 .value = "FILE",
                                 .default_value = "the gallery",
                                 .scope = "one medium; never replaces a file",
                                 .help = "save the medium as FILE"};
inline constexpr Option OUT_DIR{.flag = "--out-dir",
                                .value = "DIR",
                                .default_value = "the gallery",
                                .scope = "created when missing",
                                .help = "save the media in DIR"};

inline constexpr Option PREVIEW{
    .flag = "--preview",
    .value = "WHEN",
    .default_value = "auto, or ORU_PREVIEW",
    .scope = "on a terminal",
    .help = "draw the images under their paths: auto, never, kitty, iterm, sixel or symbols"};

inline constexpr Option IDEMPOTENCY_KEY{
    .flag = "--idempotency-key",
    .value = "KEY",
    .default_value = "a fresh key per call",
    .scope = "1 to 200 printable ASCII characters, no spaces",
    .help = "send KEY and the request's digest as its idempotency key, so that a job run again is not paid twice"};

inline constexpr Option EDIT_MODEL{
    .flag = "--model", .short_flag = "-m", .value = "M", .default_value = EDIT_KIND.default_model, .help = "the model"};

inline constexpr Option END_OF_OPTIONS{
    .flag = "--", .help = "end of options: the next argument is the prompt, even when it begins with \"-\""};

inline constexpr auto GALLERY_KIND_HELP = RowText<80>{}.add("only ").add(SAVED_KIND_WORDS.view());
inline constexpr Option GALLERY_JSON{
    .flag = "--json", .default_value = "one path per line", .help = "print one JSON array"};
inline constexpr Option GALLERY_HTML{
    .flag = "--html", .scope = "not with --json", .help = "print one HTML page of thumbnails and players"};
inline constexpr Option GALLERY_LONG{.flag = "--long",
                                     .help =
                                         "show each file's kind, model, size, time and prompt; with --json, "
                                         "one object per file"};
inline constexpr Option GALLERY_KIND{
    .flag = "--kind", .value = "KIND", .default_value = "every kind", .help = GALLERY_KIND_HELP.view()};
inline constexpr Option GALLERY_LIMIT{
    .flag = "--limit", .value = "N", .default_value = "all", .help = "only the newest N files"};
inline constexpr Option GALLERY_SEARCH{
    .flag = "--search", .value = "TEXT", .help = "only files whose prompt holds TEXT, ignoring case"};
inline constexpr Option GALLERY_PREVIEW{
    .flag = "--preview",
    .value = "[WHEN]",
    .default_value = "auto, or ORU_PREVIEW",
    .scope = "on a terminal; the list of paths only",
    .help = "draw each listed image small under its path: auto, never, kitty, iterm, sixel or symbols"};
inline constexpr Option GALLERY_DIR{.flag = "--dir",
                                    .value = "DIR",
                                    .default_value = "the gallery",
                                    .help = "list DIR instead, e.g. one that --out-dir filled"};

inline constexpr std::array NEW_OPTIONS{NEW_KIND,     NEW_MODEL,       NEW_VOICE,      NEW_ASPECT,      NEW_SIZE,
                                        NEW_QUALITY,  NEW_FORMAT,      NEW_BACKGROUND, NEW_TRANSPARENT, NEW_STYLE,
                                        NEW_DURATION, NEW_COUNT,       OUT_FILE,       OUT_DIR,         SAVED_AS_JSON,
                                        PREVIEW,      IDEMPOTENCY_KEY, HELP_OPTION};
inline constexpr std::array EDIT_OPTIONS{EDIT_MODEL, OUT_FILE,        OUT_DIR,    SAVED_AS_JSON,
                                         PREVIEW,    IDEMPOTENCY_KEY, HELP_OPTION};
inline constexpr std::array ASK_OPTIONS{CHAT_MODEL, IDEMPOTENCY_KEY, HELP_OPTION};
inline constexpr std::array CHAT_OPTIONS{CHAT_MODEL, IDEMPOTENCY_KEY, END_OF_OPTIONS, HELP_OPTION};
inline constexpr std::array GALLERY_OPTIONS{GALLERY_JSON,   GALLERY_HTML, GALLERY_LONG,    GALLERY_KIND, GALLERY_LIMIT,
                                            GALLERY_SEARCH, GALLERY_DIR,  GALLERY_PREVIEW, HELP_OPTION};
inline constexpr std::array ONLY_HELP{HELP_OPTION};

// The commands with a `--help` of their own.
enum class HelpTopic { Media, New, Edit, Ask, Routes, Chat, Gallery };

// The option of `options` that `arg` spells; null for none.
const Option* find_option(std::span<const Option> options, std::string_view arg);

// The long flags of `options` other than --help and "--", in order, for an
// "accepts …" message: ", " between them, and a flag that is a short way to
// set another one after it with "/", e.g. "--background/--transparent".
std::string accepted_flags(std::span<const Option> options);

// Whether "-h" or "--help" stands anywhere among `args`.
bool asks_for_help(std::span<const std::string> args);

}  // namespace oru
