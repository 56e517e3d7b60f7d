/*
 * Trims header text and scans header lists front to back, so the first entry with a matching name
 * is the one found or changed.
 */
#include "headers.hpp"

#include <algorithm>

namespace keltram_sdk {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The pointer refers into `headers` and lasts no longer than that entry.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) {
      return &v;
    }
  }
  return nullptr;
}

void set_header(Headers& headers, std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (iequals(n, name)) {
      v = value;
      // Later entries of the same name keep their old values.
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace keltram_sdk
