// The content sniffer on any head, and edit routing on any path, head and
// instruction: a route names its backend, a refusal has its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <zelto_core/media/router.hpp>
#include <zelto_core/media/sniff.hpp>

namespace router = zelto_core::media::router;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  const auto sniffed = zelto_core::media::sniff::sniff(std::span(bytes, size));
  if (sniffed && sniffed->empty()) {
    std::abort();
  }
  // Path text and a second field (an edit instruction once; the seeds keep
  // it), each ended by a NUL; the rest is the head.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = text.find('\0');
  if (first == std::string_view::npos) {
    return 0;
  }
  const auto second = text.find('\0', first + 1);
  if (second == std::string_view::npos) {
    return 0;
  }
  const std::string_view path = text.substr(0, first);
  const auto head = std::span(bytes + second + 1, size - second - 1);
  const auto route = router::route_edit(path, head);
  if (route ? route->backend_name.empty() : router::to_string(route.error()).empty()) {
    std::abort();
  }
  return 0;
}
