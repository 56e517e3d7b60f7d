#include "places.hpp"

#include <cstdlib>

#include <zelto_util/json_string.hpp>
#include <zelto_util/terminal_text.hpp>
#include <zelto_util/utf8.hpp>

#include "output.hpp"

namespace oru {

namespace fs = std::filesystem;

std::string display_path(const std::filesystem::path& path) { return zelto_util::utf8::lossy_utf8(path.native()); }

Result<std::filesystem::path> gallery_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is no home, and a relative one would put the gallery
  // wherever the command happens to run.
  if (home == nullptr || *home == '\0') {
    return tl::make_unexpected(runtime("HOME unset"));
  }
  if (*home != '/') {
    return tl::make_unexpected(runtime(fmt::format("HOME is not an absolute path: {}", home)));
  }
  return fs::path(home) / "Pictures" / "generated";
}

void report_saved(std::span<const std::string> locations, bool json) {
  std::string text;
  if (json) {
    text += '[';
    for (std::size_t i = 0; i < locations.size(); ++i) {
      if (i > 0) {
        text += ',';
      }
      zelto_util::append_json_string(text, locations[i]);
    }
    text += "]\n";
  } else {
    // One line per location, whatever the gateway put into it; --json is the faithful form.
    for (const std::string& location : locations) {
      zelto_util::append_terminal_safe(text, location);
      text += '\n';
    }
  }
  output::print(text);
}

}  // namespace oru
