#pragma once
// Audio records: music and speech requests and their answers, whose Base64
// payloads stay inside the body they arrived in.
#include <keltram_sdk/config.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

namespace keltram_sdk {

struct MusicRequest {
  std::string model{};
  std::string prompt{};
  std::optional<std::int32_t> duration_seconds{};
};

struct MusicClip {
  std::string_view base64{};  // points into the owning MusicResponse's storage
  std::string format{};
  std::int64_t size_bytes = 0;
  std::int32_t index = 0;
};

struct MusicResponse {
  std::vector<MusicClip> audio_clips{};
  std::string model{};
  std::int64_t cost_ticks = 0;
  std::int64_t balance_after = 0;
  std::string request_id{};
  // The body the payload views point into; copies of the response share it.
  std::shared_ptr<const std::string> storage{};
};

struct TextToSpeechRequest {
  std::string model{};
  std::string text{};
  std::optional<std::string> voice{};
  std::optional<std::string> format{};
  std::optional<double> speed{};
};

struct TextToSpeechResponse {
  std::string_view audio_base64{};  // points into `storage`
  std::string format{};
  std::int64_t size_bytes = 0;
  std::string model{};
  std::int64_t cost_ticks = 0;
  std::int64_t balance_after = 0;
  std::string request_id{};
  // The body the payload view points into; copies of the response share it.
  std::shared_ptr<const std::string> storage{};
};

// Appends the compact JSON form: keys in declared order, absent members left out.
void encode(std::string& out, const MusicRequest& request);
void encode(std::string& out, const TextToSpeechRequest& request);

// Strictly decode bodies that have JSON_PADDING spare bytes, keeping the body as the response's storage.
tl::expected<MusicResponse, std::string> decode(std::type_identity<MusicResponse>,
                                                const std::shared_ptr<std::string>& body);
tl::expected<TextToSpeechResponse, std::string> decode(std::type_identity<TextToSpeechResponse>,
                                                       const std::shared_ptr<std::string>& body);

}  // namespace keltram_sdk
