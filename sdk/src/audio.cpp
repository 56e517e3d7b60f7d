#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/client.hpp>
#include <keltram_sdk/json.hpp>

#include "decode.hpp"
#include "media_meta.hpp"

namespace keltram_sdk {
namespace {

namespace od = simdjson::ondemand;
using decoding::Field;
using decoding::Reader;

constexpr std::string_view MUSIC_PATH = "/oru/v1/audio/music";
constexpr std::string_view SPEECH_PATH = "/oru/v1/audio/tts";

bool read_clip(Reader& r, od::object& object, MusicClip& out) {
  // Only the data is required of a clip.
  static constexpr Field FIELDS[] = {{"base64", true}, {"format"}, {"size_bytes"}, {"index"}};
  return r.fields(object, FIELDS, [&](std::size_t field, od::value value) {
    switch (field) {
      case 0:
        return r.payload(value, out.base64);
      case 1:
        return r.read(value, out.format);
      case 2:
        return r.read(value, out.size_bytes);
      default:
        return r.read(value, out.index);
    }
  });
}

bool read_music(Reader& r, od::object& object, MusicResponse& out) {
  // A missing list reads as empty; a null one does not.
  static constexpr Field FIELDS[] = {{"audio_clips"}, {"model"}, {"cost_ticks"}, {"balance_after"}, {"request_id"}};
  return r.fields(object, FIELDS, [&](std::size_t field, od::value value) {
    switch (field) {
      case 0:
        return r.records(value, out.audio_clips, read_clip);
      case 1:
        return r.read(value, out.model);
      case 2:
        return r.read(value, out.cost_ticks);
      case 3:
        return r.read(value, out.balance_after);
      default:
        return r.read(value, out.request_id);
    }
  });
}

bool read_speech(Reader& r, od::object& object, TextToSpeechResponse& out) {
  static constexpr Field FIELDS[] = {{"audio_base64", true}, {"format", true},  {"size_bytes", true}, {"model", true},
                                     {"cost_ticks"},         {"balance_after"}, {"request_id"}};
  return r.fields(object, FIELDS, [&](std::size_t field, od::value value) {
    switch (field) {
      case 0:
        return r.payload(value, out.audio_base64);
      case 1:
        return r.read(value, out.format);
      case 2:
        return r.read(value, out.size_bytes);
      case 3:
        return r.read(value, out.model);
      case 4:
        return r.read(value, out.cost_ticks);
      case 5:
        return r.read(value, out.balance_after);
      default:
        return r.read(value, out.request_id);
    }
  });
}

}  // namespace

void encode(std::string& out, const MusicRequest& request) {
  json::ObjectWriter object(out);
  object.string("model", request.model);
  object.string("prompt", request.prompt);
  object.optional("duration_seconds", request.duration_seconds);
  object.close();
}

void encode(std::string& out, const TextToSpeechRequest& request) {
  json::ObjectWriter object(out);
  object.string("model", request.model);
  object.string("text", request.text);
  object.optional("voice", request.voice);
  object.optional("format", request.format);
  object.optional("speed", request.speed);
  object.close();
}

tl::expected<MusicResponse, std::string> decode(std::type_identity<MusicResponse>,
                                                const std::shared_ptr<std::string>& body) {
  auto response = Reader::decode<MusicResponse>(body, read_music);
  if (response) {
    response->storage = body;
  }
  return response;
}

tl::expected<TextToSpeechResponse, std::string> decode(std::type_identity<TextToSpeechResponse>,
                                                       const std::shared_ptr<std::string>& body) {
  auto response = Reader::decode<TextToSpeechResponse>(body, read_speech);
  if (response) {
    response->storage = body;
  }
  return response;
}

asio::awaitable<Result<MusicResponse>> Client::generate_music(const MusicRequest& request) const {
  auto answer = co_await post_json_with_idempotency<MusicResponse>(*this, MUSIC_PATH, request);
  if (!answer) {
    co_return tl::make_unexpected(std::move(answer.error()));
  }
  fill_from_meta(answer->first, answer->second, Balance::FromBodyOnly);
  co_return std::move(answer->first);
}

asio::awaitable<Result<TextToSpeechResponse>> Client::text_to_speech(const TextToSpeechRequest& request) const {
  auto answer = co_await post_json_with_idempotency<TextToSpeechResponse>(*this, SPEECH_PATH, request);
  if (!answer) {
    co_return tl::make_unexpected(std::move(answer.error()));
  }
  fill_from_meta(answer->first, answer->second, Balance::FromBodyOnly);
  co_return std::move(answer->first);
}

}  // namespace keltram_sdk
