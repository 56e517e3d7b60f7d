#include "preview.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <zelto_util/ascii.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/system_error.hpp>
#include <zelto_util/terminal_text.hpp>

#include "module_path.hpp"
#include "output.hpp"
#include "preview_abi.hpp"
#include "places.hpp"

namespace oru {

namespace {

void note(std::string_view text) {
  std::string line = "zelto-oru: preview: ";
  zelto_util::append_terminal_safe(line, text);
  line += '\n';
  output::print_error(line);
}

// `word` as one word of a shell command that names it exactly when copied from
// the terminal: as it is when nothing in it is special to a shell, in single
// quotes when all of it shows, else in $'…' with what does not show as \xNN.
std::string shell_word(std::string_view word) {
  constexpr std::string_view plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./+,:@%";
  if (!word.empty() && word.find_first_not_of(plain) == std::string_view::npos) {
    return std::string(word);
  }
  std::string quoted = "'";
  std::string escaped = "$'";
  bool shows = true;
  for (std::size_t at = 0; at < word.size();) {
    // What a terminal shows as it is and a copy gives back: not a control,
    // not a bidirectional control, not TAB (copied as spaces), UTF-8.
    const zelto_util::LeadingCharacter c = zelto_util::leading_character(word.substr(at));
    const std::string_view bytes = word.substr(at, c.length);
    const bool shown = c.as_is && bytes != "\t";
    at += c.length;
    shows = shows && shown;
    // A quote and "!" as bytes too, so that nothing that reads the line
    // (history expansion included) takes them for anything but the name.
    if (!shown || bytes == "'" || bytes == "!") {
      for (const char b : bytes) {
        escaped += fmt::format("\\x{:02x}", static_cast<unsigned char>(b));
      }
    } else {
      escaped += bytes == "\\" ? std::string_view("\\\\") : bytes;
    }
    quoted += bytes == "'" ? std::string_view("'\\''") : bytes;
  }
  return shows ? quoted + "'" : escaped + "'";
}

std::string words_list() {
  return fmt::format("{}, {}, {}, {}, {} or {}", PREVIEW_WORDS[0], PREVIEW_WORDS[1], PREVIEW_WORDS[2], PREVIEW_WORDS[3],
                     PREVIEW_WORDS[4], PREVIEW_WORDS[5]);
}

// The flag's word, else ORU_PREVIEW's, else auto; a variable that holds
// another word is named once and taken as auto.
PreviewWhen resolve(const std::optional<std::string>& asked) {
  if (asked) {
    return preview_when(*asked).value_or(PreviewWhen::Auto);
  }
  const char* variable = std::getenv("ORU_PREVIEW");
  if (variable == nullptr || *variable == '\0') {
    return PreviewWhen::Auto;
  }
  if (auto when = preview_when(variable)) {
    return *when;
  }
  note(fmt::format("ORU_PREVIEW is '{}', none of {}; taken as auto", variable, words_list()));
  return PreviewWhen::Auto;
}

// The formats a picture is drawn from, by the extension the file was saved with.
constexpr std::string_view PICTURE_FORMATS[] = {"png", "jpg", "jpeg", "webp", "gif"};

bool drawable(std::string_view location) {
  const std::size_t dot = location.rfind('.');
  if (dot == std::string_view::npos || location.find("://") != std::string_view::npos) {
    return false;
  }
  const std::string_view ext = location.substr(dot + 1);
  return std::any_of(std::begin(PICTURE_FORMATS), std::end(PICTURE_FORMATS),
                     [&](std::string_view format) { return zelto_util::ascii::iequals(ext, format); });
}

int module_method(PreviewWhen when) {
  switch (when) {
    case PreviewWhen::Kitty:
      return ZELTO_ORU_PREVIEW_KITTY;
    case PreviewWhen::Iterm:
      return ZELTO_ORU_PREVIEW_ITERM;
    case PreviewWhen::Sixel:
      return ZELTO_ORU_PREVIEW_SIXEL;
    case PreviewWhen::Symbols:
      return ZELTO_ORU_PREVIEW_SYMBOLS;
    case PreviewWhen::Auto:
    case PreviewWhen::Never:
      break;
  }
  return ZELTO_ORU_PREVIEW_CHOOSE;
}

Result<const ZeltoOruPreview*> load_preview_module() {
  auto path = private_module_path(PREVIEW_FILE);
  if (!path) {
    return tl::make_unexpected(path.error());
  }
  if (const std::string refused = not_loadable(*path); !refused.empty()) {
    return tl::make_unexpected(runtime(refused));
  }
  void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return tl::make_unexpected(runtime(reason != nullptr ? reason : *path));
  }
  using Entry = const ZeltoOruPreview* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, PREVIEW_ENTRY));
  const ZeltoOruPreview* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->version == nullptr || module->draw == nullptr) {
    return tl::make_unexpected(runtime(fmt::format("{} is not a preview module of this program", *path)));
  }
  if (std::strcmp(module->version, ORU_VERSION) != 0) {
    return tl::make_unexpected(runtime(
        fmt::format("{} belongs to zelto-oru {}, not to this zelto-oru {}", *path, module->version, ORU_VERSION)));
  }
  return module;
}

bool preview_module_missing() {
  auto path = private_module_path(PREVIEW_FILE);
  struct stat info {};
  return path && ::stat(path->c_str(), &info) != 0 && errno == ENOENT;
}

// As the preview module tells tmux (its wrapping depends on it): TMUX in a
// pane, TERM over ssh from one.
bool inside_tmux() {
  const char* tmux = std::getenv("TMUX");
  const char* term = std::getenv("TERM");
  return (tmux != nullptr && *tmux != '\0') || (term != nullptr && std::string_view(term).starts_with("tmux"));
}

// The cells a picture may take: the terminal's width and half its height,
// or a quarter of it for the gallery's thumbnails. A terminal that tells no
// size is taken as 80×24.
ZeltoOruPreviewCall call_for(bool thumbnails) {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
    size = winsize{24, 80, 0, 0};
  }
  ZeltoOruPreviewCall call{};
  call.out_fd = STDOUT_FILENO;
  call.columns = thumbnails ? std::min<unsigned>(size.ws_col, 40) : size.ws_col;
  call.rows = std::max(1U, size.ws_row / (thumbnails ? 4U : 2U));
  call.cell_width = size.ws_xpixel / size.ws_col;
  call.cell_height = size.ws_ypixel / size.ws_row;
  return call;
}

bool same_file(const struct stat& st, const PictureFile& file) {
  return S_ISREG(st.st_mode) && st.st_dev == file.device && st.st_ino == file.inode;
}

// The file opened for the module to read, or why not. Opening does not
// block (a FIFO put in its place) nor follow a link, and a name that no
// longer holds the file listed is not opened at all: opening some devices
// has effects.
tl::expected<zelto_util::Fd, std::string> open_picture(const PictureFile& file) {
  const auto replaced = [] { return tl::make_unexpected(std::string("it was replaced before it could be drawn")); };
  const auto unreadable = [](int error) {
    return tl::make_unexpected(fmt::format("cannot read it: {}", zelto_util::os_error_text(error)));
  };
  struct stat st {};
  if (::fstatat(file.folder, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return unreadable(errno);
  }
  if (!same_file(st, file)) {
    return replaced();
  }
  zelto_util::Fd fd(
      ::openat(file.folder, file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    return errno == ELOOP ? replaced() : unreadable(errno);
  }
  if (::fstat(fd.get(), &st) != 0 || !same_file(st, file)) {
    return replaced();
  }
  return fd;
}

}  // namespace

std::optional<PreviewWhen> preview_when(std::string_view word) {
  const auto found = std::find(PREVIEW_WORDS.begin(), PREVIEW_WORDS.end(), word);
  if (found == PREVIEW_WORDS.end()) {
    return std::nullopt;
  }
  return static_cast<PreviewWhen>(found - PREVIEW_WORDS.begin());
}

Result<void> check_preview(const std::optional<std::string>& value) {
  if (value && !preview_when(*value)) {
    return tl::make_unexpected(usage(fmt::format("--preview takes {}, not '{}'", words_list(), *value)));
  }
  return {};
}

void report_with_previews(std::span<const std::string> locations, const PreviewPlan& plan,
                          std::span<const PictureFile> files) {
  const PreviewWhen when = resolve(plan.asked);
  const bool automatic = when == PreviewWhen::Auto;
  // Pipes, files and JSON get exactly the bytes they always got.
  const char* term = std::getenv("TERM");
  const bool draws = when != PreviewWhen::Never && !plan.json && ::isatty(STDOUT_FILENO) == 1 &&
                     (!automatic || (term != nullptr && *term != '\0' && std::string_view(term) != "dumb"));
  const auto pictures = static_cast<std::size_t>(std::count_if(locations.begin(), locations.end(), drawable));
  if (!draws || pictures == 0 || (automatic && !plan.thumbnails && pictures > MOST_PICTURES)) {
    report_saved(locations, plan.json);
    if (draws && pictures > MOST_PICTURES) {
      // The command shows the folder they went to, which is not always the gallery.
      const std::string dir = plan.folder ? " --dir " + shell_word(*plan.folder) : std::string();
      note(fmt::format("{} images are more than auto draws; to see them: zelto-oru gallery{} --preview --limit {}",
                       pictures, dir, locations.size()));
    }
    return;
  }
  // Without the module nothing is drawn, and the note says why: auto shows
  // the locations alone, so a user who never installed the package learns of it.
  auto module = load_preview_module();
  if (!module) {
    report_saved(locations, false);
    if (automatic && preview_module_missing()) {
      note("cannot draw: pictures need the zelto-oru-preview package; install it, or set ORU_PREVIEW=never");
    } else {
      note(fmt::format("cannot draw: {}; install zelto-oru-preview", module.error().message()));
    }
    return;
  }
  // The module wraps these for tmux's passthrough, which tmux drops unless told.
  if ((when == PreviewWhen::Kitty || when == PreviewWhen::Iterm || when == PreviewWhen::Sixel) && inside_tmux()) {
    note(
        "inside tmux, pictures reach the terminal only when tmux has allow-passthrough on "
        "(tmux set -g allow-passthrough on)");
  }
  ZeltoOruPreviewCall call = call_for(plan.thumbnails);
  call.method = module_method(when);
  char reason[512];
  call.reason = reason;
  call.reason_size = sizeof reason;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const std::string& location = locations[i];
    report_saved(std::span(&location, 1), false);
    if (!drawable(location) || i >= files.size() || files[i].folder < 0 || output::stdout_error() != 0) {
      continue;
    }
    // The note names the file once, as the listing shows it.
    auto file = open_picture(files[i]);
    if (!file) {
      note(fmt::format("{}: {}", location, file.error()));
      continue;
    }
    call.in_fd = file->get();
    reason[0] = '\0';
    if ((*module)->draw(&call) != 0) {
      note(fmt::format("{}: {}", location, reason));
    }
  }
}

}  // namespace oru
