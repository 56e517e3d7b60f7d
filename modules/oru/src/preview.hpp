#pragma once
// Pictures under the saved locations: whether to draw them, decided here
// from the flag, ORU_PREVIEW, standard output and TERM, and the drawing left
// to the preview module, which is loaded only when a picture will be drawn.
#include <sys/types.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fail.hpp"

namespace oru {

enum class PreviewWhen { Auto, Never, Kitty, Iterm, Sixel, Symbols };

// The words of --preview and ORU_PREVIEW, in PreviewWhen's order.
inline constexpr std::array<std::string_view, 6> PREVIEW_WORDS{"auto", "never", "kitty", "iterm", "sixel", "symbols"};

// What `word` asks for; none for any other word.
std::optional<PreviewWhen> preview_when(std::string_view word);

// A usage failure unless `value` (when given) is one of PREVIEW_WORDS.
Result<void> check_preview(const std::optional<std::string>& value);

// auto draws nothing when an answer holds more images than this.
inline constexpr std::size_t MOST_PICTURES = 4;

struct PreviewPlan {
  std::optional<std::string> asked;        // the --preview word; none: ORU_PREVIEW's, else auto
  bool json = false;                       // the locations go out as JSON: never drawn among
  bool thumbnails = false;                 // gallery: small pictures, as many as listed
  std::optional<std::string> folder = {};  // saved elsewhere than the gallery: where (for `gallery --dir`)
};

// A listed or saved file as a picture is drawn from it: by its name in its
// folder as the file system has them (not the location's printable text),
// never through a link, and only while it is the file that was listed or
// written (its device and inode).
struct PictureFile {
  int folder = -1;   // its folder, kept open by the caller; -1: no file (an address)
  std::string name;  // its name in that folder
  dev_t device = 0;
  ino_t inode = 0;
};

// Prints the locations as report_saved does; on a terminal, when the plan
// says so, each png, jpeg, webp or gif location is followed by its picture,
// drawn from the file `files` holds at the same index. A picture that cannot
// be drawn is one "zelto-oru: preview: …" line on standard error; nothing
// here fails the command.
void report_with_previews(std::span<const std::string> locations, const PreviewPlan& plan,
                          std::span<const PictureFile> files);

}  // namespace oru
