/*
 * Brings the different answer types into one list form for saving, each item pairing base64 text
 * with its format. The answer must outlive the list.
 */
#include "remote/answers.hpp"

namespace oru {

namespace {

template <class List>
std::vector<MediaItem> items_in(const List& list) {
  std::vector<MediaItem> items;
  items.reserve(list.size());
  for (const auto& item : list) {
    items.push_back({item.base64.text(), item.format});
  }
  return items;
}

}  // namespace

std::vector<MediaItem> media_items(const keltram_sdk::ImageResponse& answer) { return items_in(answer.images); }
std::vector<MediaItem> media_items(const keltram_sdk::VideoResponse& answer) { return items_in(answer.videos); }
std::vector<MediaItem> media_items(const keltram_sdk::MusicResponse& answer) { return items_in(answer.audio_clips); }
// Speech comes as a single clip, not a list, so the result has exactly one item.
std::vector<MediaItem> media_items(const keltram_sdk::TextToSpeechResponse& answer) {
  return {{answer.audio_base64.text(), answer.format}};
}

}  // namespace oru
