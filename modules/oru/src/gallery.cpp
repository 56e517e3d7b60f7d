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
#include <zelto_util/fd.hpp>
#include <zelto_util/json_string.hpp>
#include <zelto_util/system_error.hpp>
#include <zelto_util/terminal_text.hpp>

#include "arguments.hpp"
#include "preview.hpp"
#include "gallery.hpp"
#include "gallery_page.hpp"
#include "media_new.hpp"
#include "output.hpp"
#include "store.hpp"
#include "usage.hpp"

namespace oru {

namespace {

// What a saved file remembers; empty when not recorded.
struct Recorded {
  std::string kind, model, prompt, request_id, source;
};

struct GalleryEntry {
  timespec modified{};
  std::string location;
  std::string name;
  std::uint64_t size = 0;
  // What the filters read; kept apart so that sorting the plain listing moves
  // no more than it did.
  std::unique_ptr<Recorded> recorded;

  const Recorded& known() const {
    static const Recorded NOTHING;
    return recorded ? *recorded : NOTHING;
  }
};

struct Listing {
  bool exists = false;
  std::vector<GalleryEntry> entries;
};

bool newer(const GalleryEntry& a, const GalleryEntry& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) {
    return a.modified.tv_sec > b.modified.tv_sec;
  }
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

// The folder's regular files in listing order; a missing folder lists as empty.
Result<Listing> read_gallery(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) {
    const int error = errno;
    if (error == ENOENT) {
      return Listing{};
    }
    return tl::make_unexpected(
        runtime(fmt::format("cannot read {}: {}", display_path(dir), zelto_util::os_error_text(error))));
  }
  const int dir_fd = ::dirfd(listing.get());
  Listing found{true, {}};
  std::vector<GalleryEntry>& entries = found.entries;
  while (const dirent* entry = ::readdir(listing.get())) {
    // Links are not followed: a link to a file elsewhere is not a gallery file.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    entries.push_back(GalleryEntry{st.st_mtim, display_path(dir / entry->d_name), entry->d_name,
                                   static_cast<std::uint64_t>(st.st_size), nullptr});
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

// Reads what files recorded, one system call per attribute, each dearer than
// the listing's stat; so only what the form and the filters use is read. Files
// saved before provenance was kept have none, and listing a file's attribute
// names is one call however many are wanted: while the files met have none of
// the wanted ones, each is listed first and only what it has is read; once one
// has some, they are read straight again.
class RecordReader {
 public:
  RecordReader(const std::filesystem::path& dir, std::span<const Shown> wanted) : dir_(dir), wanted_(wanted) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader() {
    if (entered_) {
      // The folder left is held open, so going back cannot miss it.
      [[maybe_unused]] const int back = ::fchdir(left_.get());
    }
  }

  // The wanted attributes of the file `name` into `into`; the others are left as they are.
  void read(std::string_view name, Recorded& into) {
    if (wanted_.empty()) {
      return;
    }
    if (buffer_.empty()) {
      buffer_.resize(4096);
      names_.resize(1024);
      enter();
    }
    if (entered_) {
      path_.assign(name);
    } else {
      path_.assign(dir_.native());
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
    for (std::string Recorded::*member :
         {&Recorded::kind, &Recorded::model, &Recorded::prompt, &Recorded::request_id, &Recorded::source}) {
      (scratch_.*member).clear();
    }
    read(entry.name, scratch_);
    return scratch_;
  }

 private:
  // Files are read by their bare names from inside the folder, as fts walks a
  // tree: looking the whole path up again costs about as much as the read.
  // The working folder is given back when the reader goes; nothing in between
  // uses a relative path.
  void enter() {
    left_ = zelto_util::Fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const zelto_util::Fd folder(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    entered_ = left_ && folder && ::fchdir(folder.get()) == 0;
  }

  const std::filesystem::path& dir_;
  std::span<const Shown> wanted_;
  std::string buffer_, names_, path_;
  bool list_first_ = false;
  zelto_util::Fd left_;
  bool entered_ = false;
  Recorded scratch_;
};

// The kinds that media are saved as: the kinds media new makes, and edits.
constexpr std::string_view EDIT_KIND = "edit";

bool is_saved_kind(std::string_view word) { return word == EDIT_KIND || find_media_kind(word) != nullptr; }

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
  return word.size() < name.size() && is_saved_kind(word) ? word : std::string_view{};
}

bool holds_ignoring_case(std::string_view text, std::string_view part) {
  return part.empty() || std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
                           return zelto_util::ascii::to_lower(a) == zelto_util::ascii::to_lower(b);
                         }) != text.end();
}

// `value` in decimal with at least `width` digits; written by hand, as fmt
// costs a thousand instructions a time stamp.
void append_padded(std::string& out, int value, int width) {
  if (value < 0 || value >= (width == 2 ? 100 : 10000) || width > 4) {
    fmt::format_to(std::back_inserter(out), "{:0{}}", value, width);
    return;
  }
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// "YYYY-MM-DD{between}hh:mm:ss" in UTC.
void append_utc(std::string& out, const timespec& time, char between) {
  std::tm t{};
  ::gmtime_r(&time.tv_sec, &t);
  append_padded(out, t.tm_year + 1900, 4);
  out += '-';
  append_padded(out, t.tm_mon + 1, 2);
  out += '-';
  append_padded(out, t.tm_mday, 2);
  out += between;
  append_padded(out, t.tm_hour, 2);
  out += ':';
  append_padded(out, t.tm_min, 2);
  out += ':';
  append_padded(out, t.tm_sec, 2);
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
    text += human_size(entry.size);
    text += "\n  time: ";
    append_utc(text, entry.modified, ' ');
    text += " UTC\n";
    field("  prompt: ", known.prompt);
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
    append_utc(text, entry.modified, 'T');
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("Z\",\"size\":{}"), entry.size);
    member("kind", kind_of(entry.name, known));
    member("model", known.model);
    member("prompt", known.prompt);
    member("request_id", known.request_id);
    member("source", known.source);
    text += '}';
    out.next();
  }
  text += "]\n";
  out.flush();
}

void print_page(const std::filesystem::path& dir, Listing& listing, RecordReader& reader) {
  std::error_code ignored;
  // file: URLs need an absolute path, whatever HOME holds.
  std::filesystem::path absolute = std::filesystem::absolute(dir, ignored);
  if (absolute.empty()) {
    absolute = dir;
  }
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

// The value after a filter's flag.
Result<std::string> filter_value(ArgCursor& cursor, const Option& option) { return next(cursor, option.flag); }

}  // namespace

Result<GalleryArgs> parse_gallery_args(std::span<const std::string> args) {
  GalleryArgs parsed;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    if (GALLERY_JSON.spelt(arg)) {
      parsed.json = true;
    } else if (GALLERY_HTML.spelt(arg)) {
      parsed.html = true;
    } else if (GALLERY_LONG.spelt(arg)) {
      parsed.long_form = true;
    } else if (GALLERY_KIND.spelt(arg)) {
      auto value = filter_value(cursor, GALLERY_KIND);
      if (!value) {
        return tl::make_unexpected(value.error());
      }
      // An alias of a kind ("tts") names what its files are saved as.
      const MediaKind* kind = find_kind_word(*value);
      if (kind == nullptr && *value != EDIT_KIND) {
        std::string kinds;
        for (const MediaKind& k : media_kinds()) {
          kinds += fmt::format("{}, ", k.name());
        }
        return tl::make_unexpected(usage(
            fmt::format("unknown kind '{}'. gallery {} takes {}or {}", *value, GALLERY_KIND.flag, kinds, EDIT_KIND)));
      }
      parsed.kind = kind != nullptr ? std::string(kind->name()) : std::string(EDIT_KIND);
    } else if (GALLERY_LIMIT.spelt(arg)) {
      auto value = filter_value(cursor, GALLERY_LIMIT);
      if (!value) {
        return tl::make_unexpected(value.error());
      }
      auto limit = parse_i32(*value, GALLERY_LIMIT.flag);
      if (!limit) {
        return tl::make_unexpected(limit.error());
      }
      if (*limit < 0) {
        return tl::make_unexpected(usage(fmt::format("{} needs 0 or more, got '{}'", GALLERY_LIMIT.flag, *value)));
      }
      parsed.limit = *limit;
    } else if (GALLERY_SEARCH.spelt(arg)) {
      auto value = filter_value(cursor, GALLERY_SEARCH);
      if (!value) {
        return tl::make_unexpected(value.error());
      }
      parsed.search = std::move(*value);
    } else if (GALLERY_PREVIEW.spelt(arg)) {
      parsed.preview = true;
      if (const std::string* word = cursor.peek(); word != nullptr && preview_when(*word)) {
        parsed.preview_when = cursor.take();
      }
    }
    // Anything else is ignored, as the listing always did.
  }
  if (parsed.json && parsed.html) {
    return tl::make_unexpected(
        usage(fmt::format("gallery prints {} or {}, not both", GALLERY_JSON.flag, GALLERY_HTML.flag)));
  }
  return parsed;
}

Outcome list_gallery(const GalleryArgs& args) {
  auto dir = gallery_dir();
  if (!dir) {
    return tl::make_unexpected(dir.error());
  }
  auto listing = read_gallery(*dir);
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
    for_form = {SHOWN_KIND, SHOWN_MODEL, SHOWN_PROMPT, SHOWN_REQUEST_ID, SHOWN_SOURCE};
  } else if (args.long_form) {
    for_form = {SHOWN_KIND, SHOWN_MODEL, SHOWN_PROMPT};
  } else if (args.html) {
    for_form = {SHOWN_KIND, SHOWN_PROMPT};
  }
  // What the filters read is not read again for the form.
  std::erase_if(for_form, [&](const Shown& shown) {
    return std::any_of(for_filters.begin(), for_filters.end(), [&](const Shown& f) { return f.name == shown.name; });
  });
  if (!for_filters.empty()) {
    RecordReader filters(*dir, for_filters);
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
  RecordReader form(*dir, for_form);
  if (args.html) {
    print_page(*dir, *listing, form);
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
    report_with_previews(locations, {.asked = args.preview_when, .json = args.json, .thumbnails = true});
  } else {
    report_saved(locations, args.json);
  }
  return Outcome{};
}

}  // namespace oru
