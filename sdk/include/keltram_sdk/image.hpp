#pragma once
// Image records: generation and edit requests, and the answer both share,
// whose Base64 payloads stay inside the body they arrived in and keep it alive.
#include <keltram_sdk/config.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <keltram_sdk/json.hpp>
#include <keltram_sdk/payload.hpp>

namespace keltram_sdk {

struct ImageRequest {
  std::string model{};
  std::string prompt{};
  std::optional<std::int32_t> count{};
  std::optional<std::string> size{};
  std::optional<std::string> aspect_ratio{};
  std::optional<std::string> quality{};
  std::optional<std::string> output_format{};
  std::optional<std::string> style{};
  std::optional<std::string> background{};
  std::optional<std::string> image_url{};
  std::optional<std::string> topology{};
  std::optional<std::int32_t> target_polycount{};
  std::optional<std::string> symmetry_mode{};
  std::optional<std::string> pose_mode{};
  std::optional<bool> enable_pbr{};
  // Further members, written after "enable_pbr" in the map's order.
  JsonObject extra{};
};

// An image sent from a file open for reading: its Base64 text is made while
// the request is sent, a piece at a time, so neither the file nor its text is
// ever held whole. The call reads it by position (its offset stays) through a
// duplicate of `fd` made when the call begins; the same bytes on every attempt.
struct ImageFile {
  int fd = -1;
  std::uint64_t size = 0;  // the bytes sent, from the file's start
};

struct ImageEditRequest {
  std::string model{};
  std::string prompt{};
  std::vector<std::string> input_images{};  // Base64 image data; written even when empty
  std::vector<ImageFile> input_files{};     // written after input_images, in the same array
  std::optional<std::int32_t> count{};
  std::optional<std::string> size{};
};

struct GeneratedImage {
  Payload base64{};  // keeps the answer's body alive
  std::string format{};
  std::int32_t index = 0;
};

struct ImageResponse {
  std::vector<GeneratedImage> images{};
  std::string model{};
  std::int64_t cost_ticks = 0;
  std::int64_t balance_after = 0;
  std::string request_id{};
};

}  // namespace keltram_sdk
