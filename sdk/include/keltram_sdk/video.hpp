#pragma once
// Video records: the generation request and its answer, whose Base64 payloads
// stay inside the body they arrived in.
#include <keltram_sdk/config.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <keltram_sdk/json.hpp>
#include <tl/expected.hpp>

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
  std::string_view base64{};  // points into the owning VideoResponse's storage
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
  // The body the payload views point into; copies of the response share it.
  std::shared_ptr<const std::string> storage{};
};

// Appends the compact JSON form: keys in declared order, absent members left out.
void encode(std::string& out, const VideoRequest& request);

// Strictly decodes a body that has JSON_PADDING spare bytes, keeping the body as the response's storage.
tl::expected<VideoResponse, std::string> decode(std::type_identity<VideoResponse>,
                                                const std::shared_ptr<std::string>& body);

}  // namespace keltram_sdk
