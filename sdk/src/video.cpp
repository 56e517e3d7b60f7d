/*
 * Sends a video request as one JSON POST and reads the answer into a VideoResponse. The constexpr
 * tables tie JSON keys to struct members, and decode() hands the outer one to the shared decoder,
 * which reaches the per-video table through it. Both generate_video overloads end in the same
 * post() call, which gets the route, the encoded body and the idempotency key.
 */
#include <keltram_sdk/client.hpp>
#include <keltram_sdk/video.hpp>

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

constexpr Member<GeneratedVideo> VIDEO[] = {
    {"base64", as_payload<&GeneratedVideo::base64>, REQUIRED},
    {"format", as_value<&GeneratedVideo::format>, REQUIRED},
    {"size_bytes", as_value<&GeneratedVideo::size_bytes>, REQUIRED},
    {"index", as_value<&GeneratedVideo::index>, REQUIRED},
};

constexpr decoding::ListCap VIDEOS{MAX_MEDIA_ITEMS, "videos", "MAX_MEDIA_ITEMS", true};

// Unlike images, a video answer must carry its list (never null) and its model.
constexpr Member<VideoResponse> VIDEO_RESPONSE[] = {
    {"videos", as_records<&VideoResponse::videos, VIDEO, VIDEOS>, REQUIRED},
    {"model", as_value<&VideoResponse::model>, REQUIRED},
    {"cost_ticks", as_value<&VideoResponse::cost_ticks>},
    {"balance_after", as_value<&VideoResponse::balance_after>},
    {"request_id", as_value<&VideoResponse::request_id>},
};

}  // namespace

// The named members are written first and those in `extra` after them; close() comes last because
// it ends the object.
void encode(std::string& out, const VideoRequest& request) {
  json::ObjectWriter object(out);
  object.string("model", request.model);
  object.string("prompt", request.prompt);
  object.optional("duration_seconds", request.duration_seconds);
  object.optional("aspect_ratio", request.aspect_ratio);
  object.members(request.extra);
  object.close();
}

// The std::type_identity argument holds no data: overloads cannot differ by return type alone, so
// it selects the one for VideoResponse.
tl::expected<VideoResponse, std::string> decode(std::type_identity<VideoResponse>, const AnswerBody& body) {
  return decoding::decode<VideoResponse, VIDEO_RESPONSE>(body);
}

namespace {

constexpr Route<VideoResponse> VIDEO_ROUTE{"/oru/v1/video/generate", read_media<VideoResponse, Balance::FromBodyOnly>,
                                           true};

}  // namespace

asio::awaitable<Result<VideoResponse>> Client::generate_video(VideoRequest request) const {
  return generate_video(std::move(request), IdempotencyKey());
}

// There is no co_await here, so json_body(request) runs during the call itself, before the
// returned awaitable is awaited.
asio::awaitable<Result<VideoResponse>> Client::generate_video(VideoRequest request, IdempotencyKey key) const {
  return post(*this, VIDEO_ROUTE, json_body(request), std::move(key));
}

}  // namespace keltram_sdk
