#include "store.hpp"

#include "preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>
#include <zelto_core/media/sniff.hpp>
#include <keltram_sdk/payload.hpp>
#include <zelto_util/ascii.hpp>
#include <zelto_util/terminal_text.hpp>
#include <zelto_util/system_error.hpp>
#include <zelto_util/utf8.hpp>
#include <zelto_util/fd.hpp>

#include "interrupt.hpp"
#include "output.hpp"
#include "places.hpp"

namespace oru {

namespace {

namespace fs = std::filesystem;
using zelto_util::os_error_text;

bool is_address(std::string_view data) {
  const std::string_view t = zelto_util::utf8::trim_white_space(data);
  return t.starts_with("http://") || t.starts_with("https://");
}

// Makes a folder's new entries last: without it a crash soon after could lose
// a name that was already reported. Best effort: some file systems refuse it.
void flush_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// mkdir -p with 0777 before the umask; an existing folder is fine. Returns 0 or the error number.
int create_folder(const fs::path& dir) {
  const auto made = [&] {
    flush_folder(dir.parent_path());
    return 0;
  };
  if (::mkdir(dir.c_str(), 0777) == 0) {
    return made();
  }
  int error = errno;
  if (error == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (const int parent_error = create_folder(parent)) {
        return parent_error;
      }
      if (::mkdir(dir.c_str(), 0777) == 0) {
        return made();
      }
      error = errno;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return 0;
    }
  } else if (error == EEXIST) {
    error = errno;  // a dangling link or a link loop: its own fault, not "File exists"
  }
  return error;
}

// A file being written before it gets its gallery name. Unnamed where the
// system allows, so that even a killed process leaves nothing under any name;
// otherwise hidden, and removed by the interrupt handler.
struct Temp {
  int fd = -1;
  std::string path;  // empty while unnamed

  Temp() = default;
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  ~Temp() { discard(); }

  void discard() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (!path.empty()) {
      ::unlink(path.c_str());
      interrupt::set_temp_file(nullptr);
      path.clear();
    }
  }
};

// Creates a fresh, empty temporary file in `dir`. Returns 0 or the error number.
int open_temp(const fs::path& dir, Temp& temp) {
#ifdef O_TMPFILE
  temp.fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (temp.fd >= 0) {
    return 0;
  }
  // Only a file system (or kernel) without unnamed files gets the fallback.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errno;
  }
#endif
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = (dir / fmt::format(".oru-{}-{}.tmp", ::getpid(), counter.fetch_add(1))).native();
    // Registered before it exists: a signal between the two finds nothing to remove.
    interrupt::set_temp_file(path.c_str());
    temp.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (temp.fd >= 0) {
      temp.path = std::move(path);
      return 0;
    }
    interrupt::set_temp_file(nullptr);
    if (errno != EEXIST) {
      return errno;
    }
  }
  return EEXIST;
}

// Gives the finished temporary file the name `target` unless that name is
// taken. Returns 0, EEXIST when the name is taken, or another error number.
int link_into_place(Temp& temp, const fs::path& target) {
  if (temp.path.empty()) {
    // linkat never replaces. Through /proc for everyone; AT_EMPTY_PATH needs a
    // privilege, but works where /proc is not mounted.
    const std::string self = fmt::format("/proc/self/fd/{}", temp.fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return 0;
    }
    const int error = errno;
    if (error == EEXIST || ::linkat(temp.fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) {
      return error == EEXIST ? EEXIST : 0;
    }
    return errno == EEXIST ? EEXIST : error;
  }
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    interrupt::set_temp_file(nullptr);
    temp.path.clear();
    return 0;
  }
  // Only a file system (or kernel) without the flag gets the fallback.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return errno;
  }
#endif
  if (::link(temp.path.c_str(), target.c_str()) != 0) {
    return errno;
  }
  temp.discard();
  return 0;
}

Fail undecodable(const keltram_sdk::PayloadError::Base64& fault) {
  return runtime(fmt::format("gateway returned undecodable data: {}", fault.description));
}

// The Base64 fault of `text`, found by decoding it onto /dev/null: none when it
// decodes (or /dev/null cannot be opened).
std::optional<keltram_sdk::PayloadError::Base64> base64_fault(std::string_view text) {
  const zelto_util::Fd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto decoded = keltram_sdk::write_base64(text, sink.get());
  if (decoded) {
    return std::nullopt;
  }
  if (const auto* invalid = std::get_if<keltram_sdk::PayloadError::Base64>(&decoded.error().value)) {
    return *invalid;
  }
  return std::nullopt;
}

Fail cannot_write(const fs::path& path, int error) {
  return runtime(fmt::format("cannot write {}: {}", display_path(path), os_error_text(error)));
}

bool too_large(int error) { return error == E2BIG || error == ENOSPC || error == ERANGE || error == EDQUOT; }

// Sets the provenance on the file before it has a name, so it never appears
// without it. A file system without user attributes (or one that refuses a
// value) still takes the file: what it refuses is left out, the prompt first
// cut to CUT_PROMPT_SIZE bytes. The prompt goes last, as the largest value.
void keep_provenance(int fd, const Provenance& provenance) {
  static const std::string creator = fmt::format("zelto-oru {}", ORU_VERSION);
  const std::pair<const char*, std::string_view> attributes[] = {
      {CREATOR_ATTRIBUTE, creator},          {KIND_ATTRIBUTE, provenance.kind},
      {MODEL_ATTRIBUTE, provenance.model},   {REQUEST_ID_ATTRIBUTE, provenance.request_id},
      {SOURCE_ATTRIBUTE, provenance.source}, {IDEMPOTENCY_KEY_ATTRIBUTE, provenance.idempotency_key},
      {PROMPT_ATTRIBUTE, provenance.prompt},
  };
  for (const auto& [name, value] : attributes) {
    if (value.empty()) {
      continue;
    }
    if (::fsetxattr(fd, name, value.data(), value.size(), 0) == 0) {
      continue;
    }
    const int error = errno;
    if (error == ENOTSUP) {
      return;  // none will be kept here
    }
    if (too_large(error) && std::string_view(name) == PROMPT_ATTRIBUTE && value.size() > CUT_PROMPT_SIZE) {
      const std::string_view cut = cut_at_character(value, CUT_PROMPT_SIZE);
      ::fsetxattr(fd, name, cut.data(), cut.size(), 0);
    }
  }
}

// Where one item is saved: the usual names in `dir`, or exactly `fixed`.
struct Naming {
  fs::path dir;                   // the folder of the temporary and of the name
  std::optional<fs::path> fixed;  // the one name the item must get
};

// Decodes one item into a temporary file, then links it under its name: a
// fixed name must be free, and a usual name moves on to later millis values
// while it is taken. `file` learns the name and identity of what was written.
Result<std::string> save_item(const Naming& naming, std::string_view prefix, std::uint64_t millis, std::size_t index,
                              const MediaItem& item, const Provenance& provenance, SavedFile& file) {
  const fs::path& dir = naming.dir;
  // A word that leads elsewhere or holds controls is refused below, whatever it names.
  const bool refused =
      item.format.find_first_of("/\t") != std::string_view::npos || zelto_util::has_control(item.format);
  const std::string_view extension = refused || is_media_format(item.format) ? item.format : std::string_view("bin");
  auto path_for = [&](std::uint64_t ms) {
    return naming.fixed ? *naming.fixed : dir / fmt::format("oru-{}-{}-{}.{}", prefix, ms, index, extension);
  };
  const std::string_view text = zelto_util::utf8::trim_white_space(item.data);

  // A format word must not lead out of the folder nor cut the name short, and
  // a name that would drive a terminal is never made: every later listing would
  // replay it. A fixed name is the user's own and takes no word.
  int write_error = 0;
  if (!naming.fixed && extension.find('/') != std::string_view::npos) {
    write_error = ENOENT;
  } else if (!naming.fixed && (extension.find('\t') != std::string_view::npos || zelto_util::has_control(extension))) {
    write_error = EINVAL;
  }
  Temp temp;
  if (write_error == 0) {
    write_error = open_temp(dir, temp);
  }
  // Decoded piece by piece, so a medium of hundreds of MiB is never whole in memory.
  if (write_error == 0) {
    auto written = keltram_sdk::write_base64(text, temp.fd);
    if (!written) {
      if (const auto* invalid = std::get_if<keltram_sdk::PayloadError::Base64>(&written.error().value)) {
        return tl::make_unexpected(undecodable(*invalid));
      }
      write_error = std::get<keltram_sdk::PayloadError::Write>(written.error().value).error;
    }
  }
  // Undecodable data is the fault to report even when writing failed first.
  if (write_error != 0) {
    if (auto invalid = base64_fault(text)) {
      return tl::make_unexpected(undecodable(*invalid));
    }
  }
  if (write_error == 0) {
    keep_provenance(temp.fd, provenance);
    struct stat st {};
    if (::fsync(temp.fd) != 0 || ::fstat(temp.fd, &st) != 0) {
      write_error = errno;
    }
    file.device = st.st_dev;
    file.inode = st.st_ino;
  }
  if (write_error != 0) {
    return tl::make_unexpected(cannot_write(path_for(millis), write_error));
  }

  for (std::uint64_t ms = millis;; ++ms) {
    const fs::path target = path_for(ms);
    const int error = link_into_place(temp, target);
    if (error == 0) {
      const int closed = temp.fd >= 0 ? ::close(temp.fd) : 0;
      temp.fd = -1;
      if (closed != 0) {
        const int close_error = errno;
        ::unlink(target.c_str());
        return tl::make_unexpected(cannot_write(target, close_error));
      }
      flush_folder(dir);
      file.name = target.filename().native();
      return display_path(target);
    }
    if (error != EEXIST || naming.fixed) {
      return tl::make_unexpected(cannot_write(target, error));
    }
  }
}

// Item `index` of a destination file: the file itself, then its stem + "-i" + its extension.
fs::path nth_file(const fs::path& file, std::size_t index) {
  if (index == 0) {
    return file;
  }
  return file.parent_path() / fmt::format("{}-{}{}", file.stem().native(), index, file.extension().native());
}

// A file saved as asked under an extension that names one format while the
// gateway sent another: one note line names what it holds, so that a later
// `media edit` refusing the file is no surprise. Extensions without a known
// format (none, ".bin") say nothing to check.
void note_other_format(const fs::path& file) {
  namespace router = zelto_core::media::router;
  const std::string dotted = file.extension().native();
  if (dotted.size() < 2) {
    return;
  }
  const std::string ext = zelto_util::ascii::to_lower(std::string_view(dotted).substr(1));
  const auto rule = std::find_if(router::EDIT_RULES.begin(), router::EDIT_RULES.end(),
                                 [&](const router::EditRule& r) { return r.ext == ext; });
  if (rule == router::EDIT_RULES.end()) {
    return;
  }
  std::array<std::byte, 8192> head{};
  const zelto_util::Fd saved(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const ssize_t n = saved ? ::read(saved.get(), head.data(), head.size()) : -1;
  if (n < 0) {
    return;
  }
  const auto sniffed = zelto_core::media::sniff::sniff(std::span(head.data(), static_cast<std::size_t>(n)));
  if (sniffed && std::find(rule->mimes.begin(), rule->mimes.end(), *sniffed) != rule->mimes.end()) {
    return;
  }
  output::print_error(zelto_util::terminal_safe(fmt::format(
                          "zelto-oru: note: {} holds {}, not the {} its name says (the gateway chose the format)",
                          display_path(file), sniffed ? *sniffed : std::string_view("data of no known format"), ext)) +
                      "\n");
}

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// A name that stat finds missing but lstat finds: a symbolic link to nothing,
// which no save can make a folder of.
bool is_dangling_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether `dir` (or, when it does not exist yet, the nearest existing folder
// above it) can take new files; the failure names `dir`.
Result<void> check_folder(const fs::path& dir) {
  const auto refuse = [&](std::string_view what, int error) {
    return tl::make_unexpected(runtime(fmt::format("cannot {} {}: {}", what, display_path(dir), os_error_text(error))));
  };
  fs::path at = dir;
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) {
      const int error = errno;
      if (error == ENOENT && at.has_relative_path() && !is_dangling_link(at)) {
        // Not there yet: the folder that would hold it must take it.
        at = at.parent_path().empty() ? fs::path(".") : at.parent_path();
        continue;
      }
      return refuse("create", error);  // a link loop or a file on the way, as making it would say
    }
    if (!S_ISDIR(st.st_mode)) {
      return refuse("create", ENOTDIR);
    }
    // Also true for root, except on a read-only file system.
    if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return refuse(at == dir ? "write" : "create", errno);
    }
    return {};
  }
}

// A destination file's folder must be there already, and the name free.
Result<void> check_file(const fs::path& file) {
  const auto refuse = [&](int error) { return tl::make_unexpected(cannot_write(file, error)); };
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return tl::make_unexpected(runtime(fmt::format("{}; to save into it, use --out-dir {}",
                                                     cannot_write(file, EISDIR).message(), display_path(file))));
    }
    return refuse(EEXIST);
  }
  if (errno != ENOENT) {
    return refuse(errno);
  }
  const fs::path dir = folder_of(file);
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      // --out makes no folder: the name is the user's to get right.
      return tl::make_unexpected(
          runtime(fmt::format("cannot write {}: the folder {} does not exist", display_path(file), display_path(dir))));
    }
    return refuse(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return refuse(ENOTDIR);
  }
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return refuse(errno);
  }
  return {};
}

}  // namespace

bool is_media_format(std::string_view word) {
  return std::any_of(std::begin(MEDIA_FORMATS), std::end(MEDIA_FORMATS),
                     [&](std::string_view format) { return zelto_util::ascii::iequals(word, format); });
}

Result<void> check_media_count(std::size_t count, std::optional<std::int64_t> asked) {
  if (asked && *asked > 0) {
    if (count > static_cast<std::uint64_t>(*asked)) {
      return tl::make_unexpected(
          runtime(fmt::format("gateway returned {} media, more than the {} asked for", count, *asked)));
    }
  } else if (count > UNASKED_MEDIA_LIMIT) {
    return tl::make_unexpected(
        runtime(fmt::format("gateway returned {} media, more than the limit of {}", count, UNASKED_MEDIA_LIMIT)));
  }
  return {};
}

Result<void> check_gallery_writable() { return check_writable({}); }

Result<void> check_writable(const Destination& destination) {
  if (destination.file) {
    return check_file(*destination.file);
  }
  if (destination.dir) {
    return check_folder(*destination.dir);
  }
  auto dir = gallery_dir();
  if (!dir) {
    return tl::make_unexpected(dir.error());
  }
  return check_folder(*dir);
}

std::string spool_folder(const Destination& destination) {
  fs::path at;
  if (destination.file) {
    at = folder_of(*destination.file);
  } else if (destination.dir) {
    at = *destination.dir;
  } else if (auto gallery = gallery_dir()) {
    at = *gallery;
  } else {
    return {};
  }
  // The nearest folder that exists: the one the media go to may be made later.
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      return S_ISDIR(st.st_mode) ? at.string() : std::string();
    }
    const int error = errno;
    fs::path parent = at.parent_path().empty() ? fs::path(".") : at.parent_path();
    if (error != ENOENT || parent == at) {
      return {};
    }
    at = std::move(parent);
  }
}

std::string_view cut_at_character(std::string_view text, std::size_t size) {
  if (text.size() <= size) {
    return text;
  }
  // Back off over continuation bytes to the start of the character that would be cut.
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
    --size;
  }
  return text.substr(0, size);
}

namespace {

std::uint64_t now_millis() {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

}  // namespace

Result<std::vector<std::string>> save_all(std::string_view prefix, std::span<const MediaItem> items,
                                          const Provenance& provenance, const Destination& destination) {
  return save_all_at(prefix, items, now_millis(), provenance, destination);
}

SaveOutcome save_each(std::string_view prefix, std::span<const MediaItem> items, const Provenance& provenance,
                      const Destination& destination) {
  return save_each_at(prefix, items, now_millis(), provenance, destination);
}

Result<std::vector<std::string>> save_all_at(std::string_view prefix, std::span<const MediaItem> items,
                                             std::uint64_t millis, const Provenance& provenance,
                                             const Destination& destination) {
  SaveOutcome saved = save_each_at(prefix, items, millis, provenance, destination);
  if (saved.failure) {
    return tl::make_unexpected(std::move(*saved.failure));
  }
  return std::move(saved.locations);
}

SaveOutcome save_each_at(std::string_view prefix, std::span<const MediaItem> items, std::uint64_t millis,
                         const Provenance& provenance, const Destination& destination) {
  SaveOutcome saved;
  Result<fs::path> dir = destination.file  ? folder_of(*destination.file)
                         : destination.dir ? fs::path(*destination.dir)
                                           : gallery_dir();
  if (!dir) {
    saved.failure = std::move(dir.error());
    return saved;
  }
  saved.folder = *dir;
  saved.locations.reserve(items.size());
  for (std::size_t index = 0; index < items.size(); ++index) {
    const MediaItem& item = items[index];
    if (is_address(item.data)) {
      // Not fetched: the address itself is the location.
      saved.locations.emplace_back(item.data);
      saved.files.emplace_back();
      continue;
    }
    // A file's folder is the user's to make.
    if (const int error = destination.file ? 0 : create_folder(*dir)) {
      saved.failure = runtime(fmt::format("cannot create {}: {}", display_path(*dir), os_error_text(error)));
      return saved;
    }
    Naming naming{*dir, std::nullopt};
    if (destination.file) {
      naming.fixed = nth_file(*destination.file, index);
    }
    SavedFile file;
    auto location = save_item(naming, prefix, millis, index, item, provenance, file);
    if (!location) {
      saved.failure = std::move(location.error());
      return saved;
    }
    if (naming.fixed) {
      note_other_format(*naming.fixed);
    }
    saved.locations.push_back(std::move(*location));
    saved.files.push_back(std::move(file));
  }
  if (saved.locations.empty()) {
    saved.failure = runtime("gateway returned no media");
  }
  return saved;
}

namespace {

// Where `gallery --dir` finds media saved elsewhere than the gallery.
std::optional<std::string> folder_of(const Destination& destination) {
  if (destination.file) {
    const fs::path parent = fs::path(*destination.file).parent_path();
    return parent.empty() ? "." : parent.native();
  }
  return destination.dir;
}

}  // namespace

Outcome save_answer(const SaveAsked& asked, std::span<const MediaItem> items, std::string_view answer_model,
                    std::string_view request_id, std::string_view idempotency_key) {
  if (auto counted = check_media_count(items.size(), asked.count); !counted) {
    return tl::make_unexpected(counted.error());
  }
  const Provenance provenance{
      .prompt = asked.prompt,
      .kind = asked.saved_kind,
      .model = answer_model.empty() ? asked.model : answer_model,
      .request_id = request_id,
      .source = asked.source,
      .idempotency_key = idempotency_key,
  };
  SaveOutcome saved = save_each(asked.saved_kind, items, provenance, asked.destination);
  // What was saved before a failure is reported too: it is on disk, and paid for.
  if (!saved.locations.empty()) {
    // Pictures are drawn from the files as written, looked up in their folder.
    const zelto_util::Fd folder(::open(saved.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<PictureFile> files;
    files.reserve(saved.files.size());
    for (SavedFile& file : saved.files) {
      files.push_back({file.name.empty() ? -1 : folder.get(), std::move(file.name), file.device, file.inode});
    }
    report_with_previews(saved.locations,
                         {.asked = asked.preview, .json = asked.json, .folder = folder_of(asked.destination)}, files);
  }
  if (saved.failure) {
    return tl::make_unexpected(std::move(*saved.failure));
  }
  return Outcome{};
}

}  // namespace oru
