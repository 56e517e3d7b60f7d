// The preview module's entry: one saved picture read, checked and drawn.
#include <fcntl.h>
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
constexpr off_t MAX_FILE_SIZE = 64 * 1024 * 1024;

tl::expected<std::string, std::string> read_picture(const char* path) {
  // Non-blocking: a FIFO where the file was must not hold the program.
  zelto_util::Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    return tl::make_unexpected(fmt::format("cannot read {}: {}", path, zelto_util::os_error_text(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return tl::make_unexpected(fmt::format("{} is not a regular file", path));
  }
  if (info.st_size > MAX_FILE_SIZE) {
    return tl::make_unexpected(fmt::format("{} is larger than 64 MiB", path));
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return tl::make_unexpected(fmt::format("cannot read {}: {}", path, zelto_util::os_error_text(errno)));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

tl::expected<void, std::string> draw_call(const ZeltoOruPreviewCall& call) {
  auto file = read_picture(call.path);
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
  // A terminal that does not tell its cell size gets the common 1:2 cell.
  Box box{call.columns, call.rows, call.cell_width, call.cell_height};
  if (box.cell_width == 0 || box.cell_height == 0) {
    box.cell_width = 8;
    box.cell_height = 16;
  }
  auto drawn = draw(*file, method, box, env);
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
    if (call == nullptr || call->path == nullptr) {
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

extern "C" __attribute__((visibility("default"))) const ZeltoOruPreview* zelto_oru_preview_v1() {
  return &oru::preview::MODULE;
}
