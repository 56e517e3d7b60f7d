// The gallery command: every regular file in the gallery folder, newest first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <zelto_core/text.hpp>

#include "command_args.hpp"
#include "commands.hpp"
#include "store.hpp"

namespace oru {

namespace {

struct GalleryEntry {
  timespec modified{};
  std::string location;
};

bool newer(const GalleryEntry& a, const GalleryEntry& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) {
    return a.modified.tv_sec > b.modified.tv_sec;
  }
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

// The folder's regular files in listing order; a missing folder lists as empty.
Result<std::vector<GalleryEntry>> list_gallery(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) {
    const int error = errno;
    if (error == ENOENT) {
      return std::vector<GalleryEntry>{};
    }
    return tl::make_unexpected(
        runtime(fmt::format("cannot read {}: {}", display_path(dir), zelto_core::text::os_error_text(error))));
  }
  const int dir_fd = ::dirfd(listing.get());
  std::vector<GalleryEntry> entries;
  while (const dirent* entry = ::readdir(listing.get())) {
    // Links are not followed: a link to a file elsewhere is not a gallery file.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    entries.push_back(GalleryEntry{st.st_mtim, display_path(dir / entry->d_name)});
  }
  return entries;
}

}  // namespace

bool parse_gallery_json(std::span<const std::string> args) {
  return std::find(args.begin(), args.end(), "--json") != args.end();
}

asio::awaitable<Outcome> gallery(Args args) {
  const bool json = parse_gallery_json(args);
  auto dir = gallery_dir();
  if (!dir) {
    co_return tl::make_unexpected(dir.error());
  }
  auto entries = list_gallery(*dir);
  if (!entries) {
    co_return tl::make_unexpected(entries.error());
  }
  std::stable_sort(entries->begin(), entries->end(), newer);
  std::vector<std::string> locations;
  locations.reserve(entries->size());
  for (GalleryEntry& entry : *entries) {
    locations.push_back(std::move(entry.location));
  }
  report_saved(locations, json);
  co_return Outcome{};
}

}  // namespace oru
