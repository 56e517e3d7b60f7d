#include <keltram_sdk/transport.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <zelto_util/base64.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/overloaded.hpp>

namespace keltram_sdk {

namespace {

// File bytes read and encoded per step: a multiple of 3, so every step but
// the last encodes whole groups; small enough for the stack and the cache.
constexpr std::size_t FILE_STEP = 3 << 14;

// The padding a spooled body is mapped with: simdjson's.
constexpr std::size_t SPOOL_PADDING = 64;

// Bytes a spooled body gathers before it writes them: a network read is
// some KiB, and each write into the page cache costs tens of microseconds.
constexpr std::size_t SPOOL_PIECE = std::size_t{1} << 20;

std::uint64_t base64_size(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

// Reads `size` bytes at `at` of `fd` into `out`: false when the file ends or
// fails first.
bool read_at(int fd, std::uint64_t at, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    out += n;
    at += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies the Base64 text of a file's first `bytes` bytes, from `offset` of
// that text on, into `out`; how many, short when the file cannot be read.
std::size_t read_base64(int fd, std::uint64_t bytes, std::uint64_t offset, std::span<char> out) {
  char raw[FILE_STEP];
  char encoded[FILE_STEP / 3 * 4];
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::uint64_t group = offset / 4;  // encoded groups of 4 from 3 file bytes
    const std::uint64_t from = group * 3;
    if (from >= bytes) {
      break;
    }
    const std::size_t skip = static_cast<std::size_t>(offset - group * 4);
    const std::uint64_t groups = (skip + out.size() - filled + 3) / 4;
    const auto take = static_cast<std::size_t>(std::min({std::uint64_t{FILE_STEP}, groups * 3, bytes - from}));
    if (!read_at(fd, from, raw, take)) {
      break;
    }
    const std::size_t length = zelto_util::base64::encoded_size(take);
    zelto_util::base64::encode_into(std::string_view(raw, take), encoded);
    const std::size_t n = std::min(out.size() - filled, length - skip);
    std::copy_n(encoded + skip, n, out.data() + filled);
    filled += n;
    offset += n;
  }
  return filled;
}

}  // namespace

Transport::Body::Body(std::string text) { pieces_.emplace_back(std::move(text)); }

void Transport::Body::append(std::string piece) { pieces_.emplace_back(std::move(piece)); }

bool Transport::Body::append_base64_of_file(int fd, std::uint64_t size) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return false;
  }
  auto owned = std::shared_ptr<const int>(new int(copy), [](const int* held) {
    ::close(*held);
    delete held;
  });
  pieces_.emplace_back(FilePiece{std::move(owned), size});
  return true;
}

std::size_t Transport::Body::size() const {
  std::uint64_t total = 0;
  for (const auto& piece : pieces_) {
    total += std::visit(zelto_util::overloaded{
                            [](const std::string& text) { return std::uint64_t{text.size()}; },
                            [](const FilePiece& file) { return base64_size(file.size); },
                        },
                        piece);
  }
  return static_cast<std::size_t>(total);
}

std::size_t Transport::Body::read(std::size_t offset, std::span<char> out) const {
  std::size_t filled = 0;
  for (const auto& piece : pieces_) {
    if (filled == out.size()) {
      break;
    }
    const auto* text = std::get_if<std::string>(&piece);
    const auto* file = std::get_if<FilePiece>(&piece);
    const std::uint64_t length = text != nullptr ? text->size() : base64_size(file->size);
    if (offset >= length) {
      offset -= static_cast<std::size_t>(length);
      continue;
    }
    const std::size_t room = out.size() - filled;
    std::size_t n = 0;
    if (text != nullptr) {
      n = std::min(room, text->size() - offset);
      std::copy_n(text->data() + offset, n, out.data() + filled);
    } else {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, length - offset));
      n = read_base64(*file->fd, file->size, offset, out.subspan(filled, want));
      if (n < want) {
        return filled + n;  // the file shrank or failed: the body stops short
      }
    }
    filled += n;
    offset = 0;
  }
  return filled;
}

std::string Transport::Body::text() const {
  std::string joined(size(), '\0');
  joined.resize(read(0, joined));
  return joined;
}

tl::expected<std::unique_ptr<Transport::SpooledBody>, int> Transport::SpooledBody::open(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a name that lives only until it is removed.
    std::string name = folder + "/.oru-spool-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(name.c_str());
    }
  }
  if (fd < 0) {
    return tl::make_unexpected(errno);
  }
  return std::unique_ptr<SpooledBody>(new SpooledBody(fd));
}

Transport::SpooledBody::~SpooledBody() {
  if (data_ != nullptr) {
    ::munmap(data_, mapped_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int Transport::SpooledBody::append(std::string_view bytes) {
  if (pending_.capacity() < SPOOL_PIECE) {
    pending_.reserve(SPOOL_PIECE);
  }
  if (pending_.size() + bytes.size() > SPOOL_PIECE) {
    if (const int error = flush(); error != 0) {
      return error;
    }
  }
  if (bytes.size() >= SPOOL_PIECE) {
    if (const int error = zelto_util::write_all(fd_, bytes); error != 0) {
      return error;
    }
  } else {
    pending_.append(bytes);
  }
  size_ += bytes.size();
  return 0;
}

int Transport::SpooledBody::flush() {
  const int error = zelto_util::write_all(fd_, pending_);
  pending_.clear();
  return error;
}

int Transport::SpooledBody::map() {
  if (const int error = flush(); error != 0) {
    return error;
  }
  pending_ = std::string();
  // The padding is the file's own (zeros past the end), so the reader may
  // look past the last byte without touching memory of the process's.
  mapped_ = static_cast<std::size_t>(size_) + SPOOL_PADDING;
  if (::ftruncate(fd_, static_cast<off_t>(mapped_)) != 0) {
    return errno;
  }
  void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
  if (at == MAP_FAILED) {
    return errno;
  }
  data_ = static_cast<char*>(at);
  // Read once front to back, then the payloads again: pages behind may go.
  ::madvise(at, mapped_, MADV_SEQUENTIAL);
  ::close(fd_);
  fd_ = -1;
  return 0;
}

}  // namespace keltram_sdk
