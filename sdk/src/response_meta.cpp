/*
 * Reads the gateway's metadata headers into a ResponseMeta, where a missing or unusable header
 * becomes an empty string or 0 and never an error.
 */
#include "response_meta.hpp"

#include <string_view>

#include <zelto_util/decimal.hpp>

#include "headers.hpp"

namespace keltram_sdk {

namespace {

std::string meta_text(const Headers& headers, std::string_view name) {
  const std::string* value = find_header(headers, name);
  if (value == nullptr) {
    return {};
  }
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    // One byte outside tab and printable ASCII, such as 0x80, discards the whole value, not just
    // that byte.
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) {
      return {};
    }
  }
  return *value;
}

std::int64_t meta_integer(const Headers& headers, std::string_view name) {
  const std::string* value = find_header(headers, name);
  return value == nullptr ? 0 : zelto_util::parse_decimal<std::int64_t>(*value).value_or(0);
}

}  // namespace

ResponseMeta parse_response_meta(const Headers& headers) {
  // Filled by position, so the order must follow the fields of ResponseMeta.
  return ResponseMeta{
      meta_text(headers, "X-ORU-Request-Id"),
      meta_text(headers, "X-ORU-Model"),
      meta_integer(headers, "X-ORU-Cost-Ticks"),
      meta_integer(headers, "X-ORU-Balance-After"),
  };
}

}  // namespace keltram_sdk
