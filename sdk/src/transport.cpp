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
#include <zelto_util/json_string.hpp>
#include <zelto_util/overloaded.hpp>
#include <zelto_util/utf8.hpp>

#include "records.hpp"

namespace keltram_sdk {

namespace {

// File bytes read and encoded per step: a multiple of 3, so every step but
// the last encodes whole groups; small enough for the stack and the cache.
constexpr std::size_t FILE_STEP = 3 << 14;

// The padding a spooled body is mapped with: the reader's (records.hpp).
constexpr std::size_t SPOOL_PADDING = JSON_PADDING;

// Bytes a spooled body gathers before it writes them: a network read is
// some KiB, and each write into the page cache costs tens of microseconds.
constexpr std::size_t SPOOL_PIECE = std::size_t{1} << 20;

// File bytes escaped per step of a text piece.
constexpr std::size_t TEXT_STEP = std::size_t{1} << 16;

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

// Reads the step of a text piece's file that begins at `at` into `raw`
// (TEXT_STEP bytes of room) and returns its length: up to TEXT_STEP bytes,
// cut before a character that would not fit whole, so each step escapes on
// its own exactly as it does inside the whole text. 0, with errno set, when
// the file ends or fails first.
std::size_t read_text_step(int fd, std::uint64_t size, std::uint64_t at, char* raw) {
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(TEXT_STEP, size - at));
  errno = 0;
  if (!read_at(fd, at, raw, n)) {
    if (errno == 0) {
      errno = EIO;
    }
    return 0;
  }
  return at + n == size ? n : zelto_util::utf8::whole_characters(std::string_view(raw, n));
}

// The escaped text of `raw`, quotes included, in `out`.
void escape_step(std::string& out, std::string_view raw) {
  out.clear();
  zelto_util::append_json_string(out, raw);
}

}  // namespace

Transport::Body::Body(std::string text) { pieces_.emplace_back(std::move(text)); }

void Transport::Body::append(std::string piece) { pieces_.emplace_back(std::move(piece)); }

namespace {

// A descriptor of the body's own, closed with the last piece that holds it,
// so the caller may close theirs whenever it likes.
std::shared_ptr<const int> shared_copy(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return nullptr;
  }
  return std::shared_ptr<const int>(new int(copy), [](const int* held) {
    ::close(*held);
    delete held;
  });
}

}  // namespace

bool Transport::Body::append_base64_of_file(int fd, std::uint64_t size) {
  auto owned = shared_copy(fd);
  if (!owned) {
    return false;
  }
  pieces_.emplace_back(FilePiece{std::move(owned), size});
  return true;
}

bool Transport::Body::append_json_text_of_file(int fd, std::uint64_t size) {
  auto marks = std::make_shared<std::vector<TextFilePiece::Mark>>();
  const auto raw = std::make_unique<char[]>(TEXT_STEP);
  std::string escaped;
  std::uint64_t at = 0;
  std::uint64_t total = 0;
  while (at < size) {
    const std::size_t n = read_text_step(fd, size, at, raw.get());
    if (n == 0) {
      return false;
    }
    marks->push_back({at, total});
    escape_step(escaped, std::string_view(raw.get(), n));
    total += escaped.size() - 2;
    at += n;
  }
  marks->push_back({at, total});
  auto owned = shared_copy(fd);
  if (!owned) {
    return false;
  }
  pieces_.emplace_back(TextFilePiece{std::move(owned), std::move(marks)});
  return true;
}

std::size_t Transport::Body::TextFilePiece::read(std::uint64_t offset, std::span<char> out) const {
  // The step holding `offset`: the last whose escaped text begins at or before it.
  auto step = std::upper_bound(marks->begin(), marks->end() - 1, offset,
                               [](std::uint64_t at, const Mark& mark) { return at < mark.escaped; }) -
              1;
  // The last step escaped, kept per thread: libcurl and the key's digest read
  // a body some KiB at a time, and a step is 64 KiB. The weak owner tells a
  // step of this piece from one of a piece since gone.
  struct LastStep {
    std::weak_ptr<const std::vector<Mark>> marks;
    std::ptrdiff_t index = -1;
    std::string escaped;
  };
  thread_local std::string raw(TEXT_STEP, '\0');
  thread_local LastStep last;
  std::size_t filled = 0;
  for (; filled < out.size() && step + 1 != marks->end(); ++step) {
    const Mark& next = *(step + 1);
    const std::ptrdiff_t index = step - marks->begin();
    if (last.index != index || last.marks.lock() != marks) {
      last.index = -1;
      const auto n = static_cast<std::size_t>(next.at - step->at);
      // The same bytes as when the piece was made, or the body stops short.
      if (!read_at(*fd, step->at, raw.data(), n)) {
        break;
      }
      escape_step(last.escaped, std::string_view(raw.data(), n));
      if (last.escaped.size() - 2 != next.escaped - step->escaped) {
        break;
      }
      last.marks = marks;
      last.index = index;
    }
    const auto skip = static_cast<std::size_t>(offset - step->escaped);
    const std::size_t take = std::min(out.size() - filled, last.escaped.size() - 2 - skip);
    std::copy_n(last.escaped.data() + 1 + skip, take, out.data() + filled);
    filled += take;
    offset += take;
  }
  return filled;
}

std::size_t Transport::Body::size() const {
  std::uint64_t total = 0;
  for (const auto& piece : pieces_) {
    total += std::visit(zelto_util::overloaded{
                            [](const std::string& text) { return std::uint64_t{text.size()}; },
                            [](const FilePiece& file) { return zelto_util::base64::encoded_size(file.size); },
                            [](const TextFilePiece& file) { return file.marks->back().escaped; },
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
    const auto* text_file = std::get_if<TextFilePiece>(&piece);
    const std::uint64_t length = text != nullptr        ? text->size()
                                 : text_file != nullptr ? text_file->marks->back().escaped
                                                        : zelto_util::base64::encoded_size(file->size);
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
      n = text_file != nullptr ? text_file->read(offset, out.subspan(filled, want))
                               : read_base64(*file->fd, file->size, offset, out.subspan(filled, want));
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
  ::close(fd_);
  fd_ = -1;
  return 0;
}

}  // namespace keltram_sdk
