/*
 * Reads a whole file into one string; a failed open returns its errno, and `Fd` owns the
 * descriptor.
 */
#include "files.hpp"

#include <fcntl.h>

#include <cerrno>

#include <zelto_util/fd.hpp>

namespace oru {

tl::expected<std::string, int> read_whole_file(const std::string& path) {
  const zelto_util::Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!file) {
    return tl::make_unexpected(errno);
  }
  return zelto_util::read_to_end(file.get());
}

}  // namespace oru
