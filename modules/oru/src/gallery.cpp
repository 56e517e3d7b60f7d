// The gallery command: every regular file in the gallery folder, newest first,
// as lines, a JSON array or an HTML page; with --long, what made each file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <zelto_util/ascii.hpp>
#include <zelto_util/byte_size.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/json_string.hpp>
#include <zelto_util/system_error.hpp>
#include <zelto_util/terminal_text.hpp>
#include <zelto_util/utc_time.hpp>

#include "preview.hpp"
#include "gallery.hpp"
#include "gallery_page.hpp"
#include "media_new.hpp"
#include "output.hpp"
#include "places.hpp"

namespace oru {

namespace {

// What a saved file remembers; empty when not recorded.
struct Recorded {
  std::string kind, model, prompt, request_id, source, idempotency_key;
};

struct GalleryEntry {
  timespec modified{};
  std::string location;
  std::string name;
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  // What the filters read; behind a pointer, so that sorting a listing
  // without filters moves small entries.
  std::unique_ptr<Recorded> recorded;

  const Recorded& known() const {
    static const Recorded NOTHING;
    return recorded ? *recorded : NOTHING;
  }
};

struct Listing {
  bool exists = false;
  std::vector<GalleryEntry> entries;
  zelto_util::Fd folder;  // the folder listed, when asked to keep it
};

bool newer(const GalleryEntry& a, const GalleryEntry& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) {
    return a.modified.tv_sec > b.modified.tv_sec;
  }
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

// The folder's regular files in listing order; a missing gallery folder lists
// as empty (it is made by the first save), a missing folder the user named is
// a failure, as a mistyped name should be. With `keep_folder`, the folder
// stays open, for reading the files listed there and nowhere else.
Result<Listing> read_gallery(const std::filesystem::path& dir, bool missing_is_empty, bool keep_folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) {
    const int error = errno;
    if (error == ENOENT && missing_is_empty) {
      return Listing{};
    }
    return tl::make_unexpected(
        runtime(fmt::format("cannot read {}: {}", display_path(dir), zelto_util::os_error_text(error))));
  }
  const int dir_fd = ::dirfd(listing.get());
  Listing found{true, {}, {}};
  if (keep_folder) {
    found.folder = zelto_util::Fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  }
  std::vector<GalleryEntry>& entries = found.entries;
  while (const dirent* entry = ::readdir(listing.get())) {
    // Links are not followed: a link to a file elsewhere is not a gallery file.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    entries.push_back(GalleryEntry{st.st_mtim, display_path(dir / entry->d_name), entry->d_name,
                                   static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino, nullptr});
  }
  return found;
}

// One extended attribute of `path` into `value`; false, with `value` empty,
// when it is missing, unreadable or the file system keeps none.
bool read_attribute(const std::string& path, const char* name, std::string& value, std::string& buffer) {
  ssize_t n = ::lgetxattr(path.c_str(), name, buffer.data(), buffer.size());
  if (n < 0 && errno == ERANGE) {
    const ssize_t needed = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (needed > 0) {
      buffer.resize(static_cast<std::size_t>(needed));
      n = ::lgetxattr(path.c_str(), name, buffer.data(), buffer.size());
    }
  }
  value.assign(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  return n >= 0;
}

// Whether `name` is among the NUL-ended names of a file's attribute list.
bool is_listed(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    const std::size_t end = names.find('\0');
    if (names.substr(0, end) == name) {
      return true;
    }
    names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
  }
  return false;
}

// One attribute a listing shows, and where it goes.
struct Shown {
  const char* name;
  std::string Recorded::*member;
};

constexpr Shown SHOWN_KIND{KIND_ATTRIBUTE, &Recorded::kind};
constexpr Shown SHOWN_MODEL{MODEL_ATTRIBUTE, &Recorded::model};
constexpr Shown SHOWN_PROMPT{PROMPT_ATTRIBUTE, &Recorded::prompt};
constexpr Shown SHOWN_REQUEST_ID{REQUEST_ID_ATTRIBUTE, &Recorded::request_id};
constexpr Shown SHOWN_SOURCE{SOURCE_ATTRIBUTE, &Recorded::source};
constexpr Shown SHOWN_IDEMPOTENCY_KEY{IDEMPOTENCY_KEY_ATTRIBUTE, &Recorded::idempotency_key};

// The gallery folder as the working folder while the command reads
// attributes: files are then read by their bare names, as fts walks a tree,
// where looking the whole path up again costs about as much as the read. It
// is entered on the first read, and the command leaves it itself, checking
// that it got back; nothing in between uses a relative path.
class FolderVisit {
 public:
  explicit FolderVisit(const std::filesystem::path& dir) : dir_(dir) {}
  FolderVisit(const FolderVisit&) = delete;
  FolderVisit& operator=(const FolderVisit&) = delete;
  ~FolderVisit() {
    if (entered_) {
      // Only when an exception cut the command short; nothing runs after it.
      [[maybe_unused]] const int back = ::fchdir(left_.get());
    }
  }

  // Enters the folder unless done already; false when it cannot be entered,
  // and names are then joined to its path.
  bool enter() {
    if (!tried_) {
      tried_ = true;
      // The folder left is held open, so going back cannot miss it.
      left_ = zelto_util::Fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      const zelto_util::Fd folder(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      entered_ = left_ && folder && ::fchdir(folder.get()) == 0;
    }
    return entered_;
  }

  // Back in the working folder the command started in.
  Outcome leave() {
    if (!entered_) {
      return {};
    }
    entered_ = false;
    if (::fchdir(left_.get()) != 0) {
      return tl::make_unexpected(
          runtime(fmt::format("cannot go back to the working folder: {}", zelto_util::os_error_text(errno))));
    }
    return {};
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  const std::filesystem::path& dir_;
  zelto_util::Fd left_;
  bool tried_ = false;
  bool entered_ = false;
};

// Reads what files recorded, one system call per attribute, each dearer than
// the listing's stat; so only what the form and the filters use is read. Files
// saved before provenance was kept have none, and listing a file's attribute
// names is one call however many are wanted: while the files met have none of
// the wanted ones, each is listed first and only what it has is read; once one
// has some, they are read straight again.
class RecordReader {
 public:
  RecordReader(FolderVisit& folder, std::span<const Shown> wanted) : folder_(folder), wanted_(wanted) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The wanted attributes of the file `name` into `into`; the others are left as they are.
  void read(std::string_view name, Recorded& into) {
    if (wanted_.empty()) {
      return;
    }
    if (buffer_.empty()) {
      buffer_.resize(4096);
      names_.resize(1024);
      inside_ = folder_.enter();
    }
    if (inside_) {
      path_.assign(name);
    } else {
      path_.assign(folder_.dir().native());
      path_ += '/';
      path_ += name;
    }
    bool found = false;
    const ssize_t listed = list_first_ ? ::llistxattr(path_.c_str(), names_.data(), names_.size()) : -1;
    if (listed >= 0 || (list_first_ && errno != ERANGE)) {
      // A file system without attributes lists nothing for any file.
      const std::string_view list(names_.data(), listed > 0 ? static_cast<std::size_t>(listed) : 0);
      for (const Shown& shown : wanted_) {
        if (is_listed(list, shown.name)) {
          found = read_attribute(path_, shown.name, into.*shown.member, buffer_) || found;
        } else {
          (into.*shown.member).clear();
        }
      }
    } else {
      for (const Shown& shown : wanted_) {
        found = read_attribute(path_, shown.name, into.*shown.member, buffer_) || found;
      }
    }
    list_first_ = !found && wanted_.size() > 1;
  }

  // What is known of `entry`: what the filters read, and what this reader
  // reads now. Valid until the next call.
  const Recorded& known(GalleryEntry& entry) {
    if (wanted_.empty()) {
      return entry.known();
    }
    if (entry.recorded) {
      read(entry.name, *entry.recorded);
      return *entry.recorded;
    }
    for (std::string Recorded::*member : {&Recorded::kind, &Recorded::model, &Recorded::prompt, &Recorded::request_id,
                                          &Recorded::source, &Recorded::idempotency_key}) {
      (scratch_.*member).clear();
    }
    read(entry.name, scratch_);
    return scratch_;
  }

 private:
  FolderVisit& folder_;
  std::span<const Shown> wanted_;
  std::string buffer_, names_, path_;
  bool list_first_ = false;
  bool inside_ = false;
  Recorded scratch_;
};

// The kind recorded, else the one a saved file's name ("oru-{kind}-…") says; empty for neither.
std::string_view kind_of(std::string_view name, const Recorded& recorded) {
  if (!recorded.kind.empty()) {
    return recorded.kind;
  }
  if (!name.starts_with("oru-")) {
    return {};
  }
  name.remove_prefix(4);
  const std::string_view word = name.substr(0, name.find('-'));
  return word.size() < name.size() && find_saved_kind(word) != nullptr ? word : std::string_view{};
}

bool holds_ignoring_case(std::string_view text, std::string_view part) {
  return part.empty() || std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
                           return zelto_util::ascii::to_lower(a) == zelto_util::ascii::to_lower(b);
                         }) != text.end();
}

// Each location on its line as the plain listing has it, then what is known of the file, indented.
void print_long(std::span<GalleryEntry> entries, RecordReader& reader) {
  output::Chunked out;
  std::string& text = out.text();
  const auto field = [&](std::string_view label, std::string_view value) {
    if (!value.empty()) {
      text += label;
      zelto_util::append_terminal_safe(text, value);
      text += '\n';
    }
  };
  for (GalleryEntry& entry : entries) {
    const Recorded& known = reader.known(entry);
    zelto_util::append_terminal_safe(text, entry.location);
    text += '\n';
    field("  kind: ", kind_of(entry.name, known));
    field("  model: ", known.model);
    text += "  size: ";
    text += zelto_util::byte_size_text(entry.size);
    text += "\n  time: ";
    zelto_util::append_utc(text, entry.modified.tv_sec, ' ');
    text += " UTC\n";
    field("  prompt: ", known.prompt);
    field("  idempotency key: ", known.idempotency_key);
    out.next();
  }
  out.flush();
}

// One compact JSON array of one object per file; what is not known is left out.
void print_long_json(std::span<GalleryEntry> entries, RecordReader& reader) {
  output::Chunked out;
  std::string& text = out.text();
  const auto member = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) {
      fmt::format_to(std::back_inserter(text), ",\"{}\":", key);
      zelto_util::append_json_string(text, value);
    }
  };
  text += '[';
  bool first = true;
  for (GalleryEntry& entry : entries) {
    const Recorded& known = reader.known(entry);
    text += first ? "{\"path\":" : ",{\"path\":";
    first = false;
    zelto_util::append_json_string(text, entry.location);
    text += ",\"time\":\"";
    zelto_util::append_utc(text, entry.modified.tv_sec, 'T');
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("Z\",\"size\":{}"), entry.size);
    member("kind", kind_of(entry.name, known));
    member("model", known.model);
    member("prompt", known.prompt);
    member("request_id", known.request_id);
    member("source", known.source);
    member("idempotency_key", known.idempotency_key);
    text += '}';
    out.next();
  }
  text += "]\n";
  out.flush();
}

// `dir` made absolute, as file: URLs need, whatever HOME holds; taken before
// the command enters the folder.
std::filesystem::path absolute_of(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ignored);
  return absolute.empty() ? dir : absolute;
}

void print_page(const std::filesystem::path& absolute, Listing& listing, RecordReader& reader) {
  output::Chunked out;
  GalleryPage page(out.text(), PageFolder{absolute.native(), listing.exists}, listing.entries.size());
  for (GalleryEntry& entry : listing.entries) {
    const Recorded& known = reader.known(entry);
    page.card(PageEntry{entry.name, entry.size, entry.modified, kind_of(entry.name, known), known.prompt});
    out.next();
  }
  page.end();
  out.flush();
}

// The listing in the form asked for, with the attributes read inside `folder`.
Outcome list_entries(const GalleryArgs& args, FolderVisit& folder) {
  const std::filesystem::path& dir = folder.dir();
  const std::filesystem::path page_folder = args.html ? absolute_of(dir) : std::filesystem::path();
  // The gallery folder not made yet lists nothing; a folder named by --dir must be there.
  auto listing = read_gallery(dir, !args.dir, args.preview);
  if (!listing) {
    return tl::make_unexpected(listing.error());
  }
  std::vector<GalleryEntry>& entries = listing->entries;
  std::vector<Shown> for_filters;
  if (args.kind) {
    for_filters.push_back(SHOWN_KIND);
  }
  if (args.search) {
    for_filters.push_back(SHOWN_PROMPT);
  }
  std::vector<Shown> for_form;
  if (args.long_form && args.json) {
    for_form = {SHOWN_KIND, SHOWN_MODEL, SHOWN_PROMPT, SHOWN_REQUEST_ID, SHOWN_SOURCE, SHOWN_IDEMPOTENCY_KEY};
  } else if (args.long_form) {
    for_form = {SHOWN_KIND, SHOWN_MODEL, SHOWN_PROMPT, SHOWN_IDEMPOTENCY_KEY};
  } else if (args.html) {
    for_form = {SHOWN_KIND, SHOWN_PROMPT};
  }
  // What the filters read is not read again for the form.
  std::erase_if(for_form, [&](const Shown& shown) {
    return std::any_of(for_filters.begin(), for_filters.end(), [&](const Shown& f) { return f.name == shown.name; });
  });
  if (!for_filters.empty()) {
    RecordReader filters(folder, for_filters);
    for (GalleryEntry& entry : entries) {
      entry.recorded = std::make_unique<Recorded>();
      filters.read(entry.name, *entry.recorded);
    }
    std::erase_if(entries, [&](const GalleryEntry& entry) {
      return (args.kind && kind_of(entry.name, entry.known()) != *args.kind) ||
             (args.search && !holds_ignoring_case(entry.known().prompt, *args.search));
    });
  }
  std::stable_sort(entries.begin(), entries.end(), newer);
  if (args.limit && entries.size() > static_cast<std::size_t>(*args.limit)) {
    entries.resize(static_cast<std::size_t>(*args.limit));
  }
  // The form's attributes are read file by file as it is written.
  RecordReader form(folder, for_form);
  if (args.html) {
    print_page(page_folder, *listing, form);
    return Outcome{};
  }
  if (args.long_form) {
    if (args.json) {
      print_long_json(entries, form);
    } else {
      print_long(entries, form);
    }
    return Outcome{};
  }
  std::vector<std::string> locations;
  locations.reserve(entries.size());
  for (GalleryEntry& entry : entries) {
    locations.push_back(std::move(entry.location));
  }
  if (args.preview) {
    if (auto back = folder.leave(); !back) {
      return back;
    }
    // The pictures are read from the folder listed, by the names it holds:
    // a location shown is not always a name (bytes that are not UTF-8).
    std::vector<PictureFile> files;
    files.reserve(entries.size());
    for (GalleryEntry& entry : entries) {
      files.push_back({listing->folder.get(), std::move(entry.name), entry.device, entry.inode});
    }
    report_with_previews(locations, {.asked = args.preview_when, .json = args.json, .thumbnails = true}, files);
  } else {
    report_saved(locations, args.json);
  }
  return Outcome{};
}

}  // namespace

Outcome list_gallery(const GalleryArgs& args) {
  // Extra words are ignored, but one that names a folder was likelier meant for --dir.
  const auto folder_word = std::find_if(args.ignored.begin(), args.ignored.end(), [](const std::string& word) {
    struct stat st {};
    return ::stat(word.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  if (folder_word != args.ignored.end()) {
    output::print_error(
        zelto_util::terminal_safe(
            fmt::format("zelto-oru: note: '{}' is ignored; to list that folder, put --dir before it", *folder_word)) +
        "\n");
  }
  // --dir's folder as typed (HOME plays no part then), else the gallery folder.
  auto dir = args.dir ? Result<std::filesystem::path>(std::filesystem::path(*args.dir)) : gallery_dir();
  if (!dir) {
    return tl::make_unexpected(dir.error());
  }
  FolderVisit folder(*dir);
  const Outcome listed = list_entries(args, folder);
  const Outcome back = folder.leave();
  return listed ? back : listed;
}

}  // namespace oru
