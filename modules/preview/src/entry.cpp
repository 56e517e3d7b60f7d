// The preview module's entry: one saved picture read, checked and drawn.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zelto_util/fd.hpp>
#include <zelto_util/system_error.hpp>

#include "draw.hpp"
#include "preview_abi.hpp"

extern char** environ;

namespace oru::preview {

namespace {

// Larger files are no picture worth reading whole to draw a few cells.
constexpr std::size_t MAX_FILE_SIZE = std::size_t{64} << 20;

// The caller opened the file (without blocking on a FIFO) and checked it is
// the one listed; what it is called is the caller's to say.
tl::expected<std::string, std::string> read_picture(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return tl::make_unexpected("not a regular file");
  }
  if (info.st_size > static_cast<off_t>(MAX_FILE_SIZE)) {
    return tl::make_unexpected("larger than 64 MiB");
  }
  auto bytes = zelto_util::read_to_end(fd, MAX_FILE_SIZE);
  if (!bytes) {
    return tl::make_unexpected(fmt::format("cannot read it: {}", zelto_util::os_error_text(bytes.error())));
  }
  if (bytes->size() > MAX_FILE_SIZE) {
    return tl::make_unexpected("larger than 64 MiB");  // it grew since
  }
  return std::move(*bytes);
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

tl::expected<void, std::string> draw_call(const ZeltoOruPreviewCall& call) {
  auto file = read_picture(call.in_fd);
  if (!file) {
    return tl::make_unexpected(file.error());
  }
  const std::vector<std::string> env = environment();
  Method method = Method::Symbols;
  switch (call.method) {
    case ZELTO_ORU_PREVIEW_KITTY:
      method = Method::Kitty;
      break;
    case ZELTO_ORU_PREVIEW_ITERM:
      method = Method::Iterm;
      break;
    case ZELTO_ORU_PREVIEW_SIXEL:
      method = Method::Sixel;
      break;
    case ZELTO_ORU_PREVIEW_SYMBOLS:
      break;
    default:
      method = choose_method(env);
  }
  // draw bounds the box: a terminal that tells no cell size gets the common 1:2 cell.
  auto drawn = draw(*file, method, Box{call.columns, call.rows, call.cell_width, call.cell_height}, env);
  if (!drawn) {
    return tl::make_unexpected(drawn.error());
  }
  if (const int error = zelto_util::write_all(call.out_fd, *drawn); error != 0) {
    return tl::make_unexpected(fmt::format("cannot write to the terminal: {}", zelto_util::os_error_text(error)));
  }
  return {};
}

int draw_entry(const ZeltoOruPreviewCall* call) {
  std::string reason;
  try {
    if (call == nullptr || call->in_fd < 0) {
      reason = "called without a file";
    } else if (auto drawn = draw_call(*call); !drawn) {
      reason = drawn.error();
    } else {
      return 0;
    }
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  } catch (...) {
    // Nothing may unwind into the caller, which has another C++ runtime.
    reason = "internal error in the preview module";
  }
  if (call != nullptr && call->reason != nullptr && call->reason_size > 0) {
    const std::size_t size = std::min(reason.size(), call->reason_size - 1);
    std::memcpy(call->reason, reason.data(), size);
    call->reason[size] = '\0';
  }
  return 1;
}

constexpr ZeltoOruPreview MODULE{ORU_VERSION, draw_entry};

}  // namespace

}  // namespace oru::preview

extern "C" __attribute__((visibility("default"))) const ZeltoOruPreview* zelto_oru_preview_v2() {
  return &oru::preview::MODULE;
}
