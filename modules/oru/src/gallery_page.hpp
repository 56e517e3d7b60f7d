#pragma once
// The gallery as one self-contained HTML page: a card per file, no script,
// no network address; every name is escaped as text and encoded in its URL.
#include <ctime>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace oru {

struct PageEntry {
  std::string name;  // the file's name as the folder listing gives it (any bytes)
  std::uint64_t size = 0;
  timespec modified{};
  std::string kind;    // what made it, e.g. "image"; empty when not known
  std::string prompt;  // its prompt or edit instruction (any bytes), the card's caption; empty when not known
};

struct PageFolder {
  std::string path;     // absolute, as bytes: shown in the header and the base of every file: URL
  bool exists = false;  // a missing folder says so instead of "empty"
};

// The whole HTML5 document for `entries`, in the order given.
std::string render_gallery_page(const PageFolder& folder, std::span<const PageEntry> entries);

// "file://" and `path` with every byte but "/" and the RFC 3986 unreserved
// characters written as "%XX".
std::string file_url(std::string_view path);

// `size` in bytes as "N B", or with one decimal in KiB, MiB, GiB or TiB.
std::string human_size(std::uint64_t size);

}  // namespace oru
