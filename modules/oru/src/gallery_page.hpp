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
  std::string_view name;  // the file's name as the folder listing gives it (any bytes)
  std::uint64_t size = 0;
  timespec modified{};
  std::string_view kind;    // what made it, e.g. "image"; empty when not known
  std::string_view prompt;  // its prompt or edit instruction (any bytes), the card's caption; empty when not known
};

struct PageFolder {
  std::string path;     // absolute, as bytes: shown in the header and the base of every file: URL
  bool exists = false;  // a missing folder says so instead of "empty"
};

// The HTML5 document a piece at a time, appended to `out`: the head when made,
// then a card per entry in the order given, then the end. A caller may take
// what `out` holds between pieces.
class GalleryPage {
 public:
  // The head of the page of `count` files in `folder`.
  GalleryPage(std::string& out, const PageFolder& folder, std::size_t count);

  void card(const PageEntry& entry);

  void end();

 private:
  std::string& out_;
  std::string folder_url_;
  std::size_t count_;
};

// "file://" and `path` with every byte but "/" and the RFC 3986 unreserved
// characters written as "%XX".
std::string file_url(std::string_view path);

}  // namespace oru
