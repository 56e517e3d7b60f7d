// The gallery command: every regular file in the gallery folder, newest first,
// as lines, a JSON array or an HTML page.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <zelto_util/system_error.hpp>

#include "gallery.hpp"
#include "gallery_page.hpp"
#include "output.hpp"
#include "store.hpp"
#include "usage.hpp"

namespace oru {

namespace {

struct GalleryEntry {
  timespec modified{};
  std::string location;
  std::string name;
  std::uint64_t size = 0;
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
                                   static_cast<std::uint64_t>(st.st_size)});
  }
  return found;
}

void print_page(const std::filesystem::path& dir, const Listing& listing) {
  std::error_code ignored;
  // file: URLs need an absolute path, whatever HOME holds.
  std::filesystem::path absolute = std::filesystem::absolute(dir, ignored);
  if (absolute.empty()) {
    absolute = dir;
  }
  const PageFolder folder{absolute.native(), listing.exists};
  std::vector<PageEntry> entries;
  entries.reserve(listing.entries.size());
  for (const GalleryEntry& entry : listing.entries) {
    entries.push_back(PageEntry{entry.name, entry.size, entry.modified});
  }
  output::print(render_gallery_page(folder, entries));
}

}  // namespace

Result<GalleryArgs> parse_gallery_args(std::span<const std::string> args) {
  const GalleryArgs parsed{std::find(args.begin(), args.end(), GALLERY_JSON.flag) != args.end(),
                           std::find(args.begin(), args.end(), GALLERY_HTML.flag) != args.end()};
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
  std::stable_sort(listing->entries.begin(), listing->entries.end(), newer);
  if (args.html) {
    print_page(*dir, *listing);
    return Outcome{};
  }
  std::vector<std::string> locations;
  locations.reserve(listing->entries.size());
  for (GalleryEntry& entry : listing->entries) {
    locations.push_back(std::move(entry.location));
  }
  report_saved(locations, args.json);
  return Outcome{};
}

}  // namespace oru
