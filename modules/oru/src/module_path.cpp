#include "module_path.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <zelto_util/system_error.hpp>

namespace oru {

// ORU_MODULE_DIR is the library folder relative to the program's folder.
Result<std::string> private_module_path(std::string_view file) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) {
    return tl::make_unexpected(
        runtime(fmt::format("cannot find the program's own file: {}", zelto_util::os_error_text(errno))));
  }
  std::string dir(self, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/'));
  // The program's path is a real one (no links), so ".." can be taken away by hand.
  std::string_view relative = ORU_MODULE_DIR;
  while (relative.starts_with("../")) {
    dir.resize(std::min(dir.size(), dir.rfind('/')));  // above "/" is "/"
    relative.remove_prefix(3);
  }
  return fmt::format("{}/{}/{}", dir, relative, file);
}

std::string not_loadable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return fmt::format("{} is not a regular file", path);
  }
  return {};
}

}  // namespace oru
