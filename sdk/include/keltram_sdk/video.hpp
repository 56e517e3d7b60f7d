#pragma once
// Video records: the generation request and its answer, whose Base64 payloads
// stay inside the body they arrived in and keep it alive.
#include <keltram_sdk/config.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <keltram_sdk/json.hpp>
#include <keltram_sdk/payload.hpp>

namespace keltram_sdk {

struct VideoRequest {
  std::string model{};
  std::string prompt{};
  std::optional<std::int32_t> duration_seconds{};
  std::optional<std::string> aspect_ratio{};
  // Further members, written after "aspect_ratio" in the map's order.
  JsonObject extra{};
};

struct GeneratedVideo {
  Payload base64{};  // keeps the answer's body alive
  std::string format{};
  std::int64_t size_bytes = 0;
  std::int32_t index = 0;
};

struct VideoResponse {
  std::vector<GeneratedVideo> videos{};
  std::string model{};
  std::int64_t cost_ticks = 0;
  std::int64_t balance_after = 0;
  std::string request_id{};
};

}  // namespace keltram_sdk
