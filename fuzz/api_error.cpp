// Gateway error bodies: any status and any body become one `Api` error whose
// text begins "oru: "; the permanent-refusal test and reason phrases never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <keltram_sdk/error.hpp>

#include "api_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // An optional request id before the first NUL.
  std::string request_id;
  if (const auto nul = rest.find('\0'); nul != std::string_view::npos && nul < 64) {
    request_id = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
  }
  const keltram_sdk::Error error = keltram_sdk::parse_api_error_from_text(status, rest, request_id);
  const auto* api = std::get_if<keltram_sdk::Error::Api>(&error.value);
  if (api == nullptr || api->error.status != status) {
    std::abort();
  }
  if (!keltram_sdk::to_string(error).starts_with("oru: ")) {
    std::abort();
  }
  (void)keltram_sdk::is_permanent_error(rest);
  if (keltram_sdk::reason_phrase(status).empty()) {
    std::abort();
  }
  return 0;
}
