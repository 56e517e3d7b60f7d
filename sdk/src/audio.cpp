/*
 * Turns music and speech requests into JSON posts and the answers into records. A call writes its
 * request as a body and posts it along a route, which pairs the path with a reader. The member
 * tables say which JSON member fills which field, and the decode() overloads apply them. Audio
 * data stays in the answer's body, which the payloads keep alive.
 */
#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/client.hpp>

#include "decode.hpp"
#include "json_writer.hpp"
#include "post.hpp"
#include "records.hpp"

namespace keltram_sdk {
namespace {

using decoding::as_payload;
using decoding::as_records;
using decoding::as_value;
using decoding::Member;
using decoding::REQUIRED;

// Only the data is required of a clip.
constexpr Member<MusicClip> CLIP[] = {
    {"base64", as_payload<&MusicClip::base64>, REQUIRED},
    {"format", as_value<&MusicClip::format>},
    {"size_bytes", as_value<&MusicClip::size_bytes>},
    {"index", as_value<&MusicClip::index>},
};

constexpr decoding::ListCap CLIPS{MAX_MEDIA_ITEMS, "audio clips", "MAX_MEDIA_ITEMS", true};

// A missing list reads as empty; a null one does not.
constexpr Member<MusicResponse> MUSIC[] = {
    {"audio_clips", as_records<&MusicResponse::audio_clips, CLIP, CLIPS>},
    {"model", as_value<&MusicResponse::model>},
    {"cost_ticks", as_value<&MusicResponse::cost_ticks>},
    {"balance_after", as_value<&MusicResponse::balance_after>},
    {"request_id", as_value<&MusicResponse::request_id>},
};

// Stricter than a clip: format, size and model must come with the data, while cost, balance and
// request id may be missing.
constexpr Member<TextToSpeechResponse> SPEECH[] = {
    {"audio_base64", as_payload<&TextToSpeechResponse::audio_base64>, REQUIRED},
    {"format", as_value<&TextToSpeechResponse::format>, REQUIRED},
    {"size_bytes", as_value<&TextToSpeechResponse::size_bytes>, REQUIRED},
    {"model", as_value<&TextToSpeechResponse::model>, REQUIRED},
    {"cost_ticks", as_value<&TextToSpeechResponse::cost_ticks>},
    {"balance_after", as_value<&TextToSpeechResponse::balance_after>},
    {"request_id", as_value<&TextToSpeechResponse::request_id>},
};

}  // namespace

// The order of these calls shapes the body's bytes, from which a named idempotency key is derived:
// reordering them would change a repeated job's key.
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

// The first argument only picks the overload, as a return type cannot. Strings are unescaped in
// place, so the body's bytes may change although it is const.
tl::expected<MusicResponse, std::string> decode(std::type_identity<MusicResponse>, const AnswerBody& body) {
  return decoding::decode<MusicResponse, MUSIC>(body);
}

tl::expected<TextToSpeechResponse, std::string> decode(std::type_identity<TextToSpeechResponse>,
                                                       const AnswerBody& body) {
  return decoding::decode<TextToSpeechResponse, SPEECH>(body);
}

namespace {

constexpr Route<MusicResponse> MUSIC_ROUTE{"/oru/v1/audio/music", read_media<MusicResponse, Balance::FromBodyOnly>,
                                           true};
constexpr Route<TextToSpeechResponse> SPEECH_ROUTE{"/oru/v1/audio/tts",
                                                   read_media<TextToSpeechResponse, Balance::FromBodyOnly>, true};

}  // namespace

// The unnamed key becomes a random UUID: retries within this call share it, but a second call with
// the same request gets another.
asio::awaitable<Result<MusicResponse>> Client::generate_music(MusicRequest request) const {
  return generate_music(std::move(request), IdempotencyKey());
}

// Not a coroutine itself, so the body is written during the call, before anything is awaited. A
// key named "job" is sent as "job-" and 32 hexadecimal digits of the body's SHA-256.
asio::awaitable<Result<MusicResponse>> Client::generate_music(MusicRequest request, IdempotencyKey key) const {
  return post(*this, MUSIC_ROUTE, json_body(request), std::move(key));
}

asio::awaitable<Result<TextToSpeechResponse>> Client::text_to_speech(TextToSpeechRequest request) const {
  return text_to_speech(std::move(request), IdempotencyKey());
}

// The same name with another voice or speed gives a different key, since the digest covers the
// whole body.
asio::awaitable<Result<TextToSpeechResponse>> Client::text_to_speech(TextToSpeechRequest request,
                                                                     IdempotencyKey key) const {
  return post(*this, SPEECH_ROUTE, json_body(request), std::move(key));
}

}  // namespace keltram_sdk
