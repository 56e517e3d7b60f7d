// Response metadata from any header list: one "name:value" per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <keltram_sdk/client.hpp>

#include "response_meta.hpp"

// Splits the input at line feeds and each line at its first colon, and hands the pairs to
// parse_response_meta in input order, repeats and empty names included. "a:b:c" gives the name "a"
// and the value "b:c"; a line without a colon becomes a name with an empty value. The result is
// dropped, so an input fails by crashing the call, not by a wrong answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  keltram_sdk::Headers headers;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      headers.emplace_back(std::string(line), std::string());
    } else {
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  const keltram_sdk::ResponseMeta meta = keltram_sdk::parse_response_meta(headers);
  (void)meta;
  return 0;
}
