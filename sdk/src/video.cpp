#include <keltram_sdk/client.hpp>
#include <keltram_sdk/video.hpp>

#include "decode.hpp"
#include "media_meta.hpp"

namespace keltram_sdk {
namespace {

namespace od = simdjson::ondemand;
using decoding::Field;
using decoding::Reader;

constexpr std::string_view GENERATE_PATH = "/oru/v1/video/generate";

bool read_video(Reader& r, od::object& object, GeneratedVideo& out) {
  static constexpr Field FIELDS[] = {{"base64", true}, {"format", true}, {"size_bytes", true}, {"index", true}};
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

bool read_response(Reader& r, od::object& object, VideoResponse& out) {
  // Unlike images, a video answer must carry its list (never null) and its model.
  static constexpr Field FIELDS[] = {
      {"videos", true}, {"model", true}, {"cost_ticks"}, {"balance_after"}, {"request_id"}};
  return r.fields(object, FIELDS, [&](std::size_t field, od::value value) {
    switch (field) {
      case 0:
        return r.records(value, out.videos, read_video);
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

}  // namespace

void encode(std::string& out, const VideoRequest& request) {
  json::ObjectWriter object(out);
  object.string("model", request.model);
  object.string("prompt", request.prompt);
  object.optional("duration_seconds", request.duration_seconds);
  object.optional("aspect_ratio", request.aspect_ratio);
  object.members(request.extra);
  object.close();
}

tl::expected<VideoResponse, std::string> decode(std::type_identity<VideoResponse>,
                                                const std::shared_ptr<std::string>& body) {
  auto response = Reader::decode<VideoResponse>(body, read_response);
  if (response) {
    response->storage = body;
  }
  return response;
}

asio::awaitable<Result<VideoResponse>> Client::generate_video(const VideoRequest& request) const {
  auto answer = co_await post_json_with_idempotency<VideoResponse>(*this, GENERATE_PATH, request);
  if (!answer) {
    co_return tl::make_unexpected(std::move(answer.error()));
  }
  fill_from_meta(answer->first, answer->second, Balance::FromBodyOnly);
  co_return std::move(answer->first);
}

}  // namespace keltram_sdk
