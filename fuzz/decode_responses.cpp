// Every response record's strict reader on the same bytes: no crash, no read
// past the body, a description that names the place of any fault, payload
// views that stay inside the body they point into, and what a record holds
// bounded by the body's size and the documented caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Decoded from memory here: the owner is the body's string.
  const auto storage = std::static_pointer_cast<const std::string>(payload.owner());
  if (view.empty()) {
    return;
  }
  if (!storage || view.data() < storage->data() || view.data() + view.size() > storage->data() + storage->size()) {
    std::abort();
  }
}

// The text bytes a record holds beside the body its payloads share; each is
// the unescaped copy of a string of the body, never longer, and never copied twice.
std::size_t held(const std::string& text) { return text.size(); }
std::size_t held(const std::optional<std::string>& text) { return text ? held(*text) : 0; }
std::size_t held(const Json& value) {
  std::size_t bytes = 0;
  if (value.is_string()) {
    bytes += value.get_ref<const std::string&>().size();
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      bytes += key.size() + held(member);
    }
  } else if (value.is_array()) {
    for (const Json& element : value) {
      bytes += held(element);
    }
  }
  return bytes;
}
std::size_t held(const std::optional<JsonObject>& object) {
  std::size_t bytes = 0;
  if (object) {
    for (const auto& [key, member] : *object) {
      bytes += key.size() + held(member);
    }
  }
  return bytes;
}

// The records themselves cost a fixed size each: their number is what is bounded.
template <class T>
void check_cap(const std::vector<T>& items, std::size_t cap) {
  if (items.size() > cap) {
    std::abort();
  }
}

std::size_t held(const ChatResponse& r) {
  check_cap(r.content, MAX_CONTENT_BLOCKS);
  check_cap(r.citations, MAX_CITATIONS);
  std::size_t bytes = held(r.id) + held(r.model) + held(r.stop_reason) + held(r.phase);
  for (const ContentBlock& b : r.content) {
    bytes += held(b.type) + held(b.text) + held(b.id) + held(b.name) + held(b.input) + held(b.thought_signature) +
             held(b.data) + held(b.file_name) + held(b.mime_type) + held(b.file_uri);
  }
  for (const Citation& c : r.citations) {
    bytes += held(c.title) + held(c.url) + held(c.text);
  }
  return bytes;
}
template <class Item>
std::size_t held_items(const std::vector<Item>& items) {
  check_cap(items, MAX_MEDIA_ITEMS);
  std::size_t bytes = 0;
  for (const Item& item : items) {
    bytes += held(item.format);
  }
  return bytes;
}

template <class T, class Check>
void decode_as(std::string_view text, Check check) {
  auto decoded = decode_json<T>(text);
  if (decoded) {
    if (check(*decoded) > text.size()) {
      std::abort();
    }
  } else {
    check_description(decoded.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  decode_as<ChatResponse>(text, [](const ChatResponse& r) {
    (void)r.text();
    return held(r);
  });
  decode_as<ImageResponse>(text, [](const ImageResponse& r) {
    for (const auto& image : r.images) {
      check_inside(image.base64);
    }
    return held_items(r.images) + held(r.model) + held(r.request_id);
  });
  decode_as<VideoResponse>(text, [](const VideoResponse& r) {
    for (const auto& video : r.videos) {
      check_inside(video.base64);
    }
    return held_items(r.videos) + held(r.model) + held(r.request_id);
  });
  decode_as<MusicResponse>(text, [](const MusicResponse& r) {
    for (const auto& clip : r.audio_clips) {
      check_inside(clip.base64);
    }
    return held_items(r.audio_clips) + held(r.model) + held(r.request_id);
  });
  decode_as<TextToSpeechResponse>(text, [](const TextToSpeechResponse& r) {
    check_inside(r.audio_base64);
    return held(r.format) + held(r.model) + held(r.request_id);
  });
  return 0;
}
