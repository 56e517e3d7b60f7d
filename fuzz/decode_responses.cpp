// Every response record's strict reader on the same bytes: no crash, no read
// past the body, a description that names the place of any fault, and payload
// views that stay inside the body they point into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/chat.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/video.hpp>

#include "records.hpp"

namespace {

using namespace keltram_sdk;

void check_description(const std::string& description) {
  // "... at line L column C"
  const auto at = description.rfind(" at line ");
  if (at == std::string::npos || description.find(" column ", at) == std::string::npos) {
    std::abort();
  }
}

void check_inside(const Payload& payload) {
  const std::string_view view = payload.text();
  const auto& storage = payload.owner();
  if (view.empty()) {
    return;
  }
  if (!storage || view.data() < storage->data() || view.data() + view.size() > storage->data() + storage->size()) {
    std::abort();
  }
}

template <class T, class Check>
void decode_as(std::string_view text, Check check) {
  auto decoded = decode_json<T>(text);
  if (decoded) {
    check(*decoded);
  } else {
    check_description(decoded.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  decode_as<ChatResponse>(text, [](const ChatResponse& r) { (void)r.text(); });
  decode_as<ImageResponse>(text, [](const ImageResponse& r) {
    for (const auto& image : r.images) {
      check_inside(image.base64);
    }
  });
  decode_as<VideoResponse>(text, [](const VideoResponse& r) {
    for (const auto& video : r.videos) {
      check_inside(video.base64);
    }
  });
  decode_as<MusicResponse>(text, [](const MusicResponse& r) {
    for (const auto& clip : r.audio_clips) {
      check_inside(clip.base64);
    }
  });
  decode_as<TextToSpeechResponse>(text, [](const TextToSpeechResponse& r) { check_inside(r.audio_base64); });
  return 0;
}
