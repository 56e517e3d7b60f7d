#pragma once
// Audio records: music and speech requests and their answers, whose Base64
// payloads stay inside the body they arrived in and keep it alive.
#include <keltram_sdk/config.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <keltram_sdk/payload.hpp>

namespace keltram_sdk {

struct MusicRequest {
  std::string model{};
  std::string prompt{};
  std::optional<std::int32_t> duration_seconds{};
};

struct MusicClip {
  Payload base64{};  // keeps the answer's body alive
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
};

struct TextToSpeechRequest {
  std::string model{};
  std::string text{};
  std::optional<std::string> voice{};
  std::optional<std::string> format{};
  std::optional<double> speed{};
};

struct TextToSpeechResponse {
  Payload audio_base64{};  // keeps the answer's body alive
  std::string format{};
  std::int64_t size_bytes = 0;
  std::string model{};
  std::int64_t cost_ticks = 0;
  std::int64_t balance_after = 0;
  std::string request_id{};
};

}  // namespace keltram_sdk
