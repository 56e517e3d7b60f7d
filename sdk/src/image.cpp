#include <keltram_sdk/client.hpp>
#include <keltram_sdk/image.hpp>

#include "decode.hpp"
#include "media_meta.hpp"

namespace keltram_sdk {
namespace {

namespace od = simdjson::ondemand;
using decoding::Field;
using decoding::Reader;

constexpr std::string_view GENERATE_PATH = "/oru/v1/images/generate";
constexpr std::string_view EDIT_PATH = "/oru/v1/images/edit";

bool read_image(Reader& r, od::object& object, GeneratedImage& out) {
  static constexpr Field FIELDS[] = {{"base64", true}, {"format", true}, {"index", true}};
  return r.fields(object, FIELDS, [&](std::size_t field, od::value value) {
    switch (field) {
      case 0:
        return r.payload(value, out.base64);
      case 1:
        return r.read(value, out.format);
      default:
        return r.read(value, out.index);
    }
  });
}

bool read_response(Reader& r, od::object& object, ImageResponse& out) {
  static constexpr Field FIELDS[] = {{"images"}, {"model"}, {"cost_ticks"}, {"balance_after"}, {"request_id"}};
  return r.fields(object, FIELDS, [&](std::size_t field, od::value value) {
    switch (field) {
      case 0:
        return r.null_as_default(value, out.images, read_image);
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

asio::awaitable<Result<ImageResponse>> post_image(const Client& client, std::string_view path, const auto& request) {
  auto answer = co_await post_json_with_idempotency<ImageResponse>(client, path, request);
  if (!answer) {
    co_return tl::make_unexpected(std::move(answer.error()));
  }
  fill_from_meta(answer->first, answer->second, Balance::FromHeaders);
  co_return std::move(answer->first);
}

}  // namespace

void encode(std::string& out, const ImageRequest& request) {
  json::ObjectWriter object(out);
  object.string("model", request.model);
  object.string("prompt", request.prompt);
  object.optional("count", request.count);
  object.optional("size", request.size);
  object.optional("aspect_ratio", request.aspect_ratio);
  object.optional("quality", request.quality);
  object.optional("output_format", request.output_format);
  object.optional("style", request.style);
  object.optional("background", request.background);
  object.optional("image_url", request.image_url);
  object.optional("topology", request.topology);
  object.optional("target_polycount", request.target_polycount);
  object.optional("symmetry_mode", request.symmetry_mode);
  object.optional("pose_mode", request.pose_mode);
  object.optional("enable_pbr", request.enable_pbr);
  object.members(request.extra);
  object.close();
}

void encode(std::string& out, const ImageEditRequest& request) {
  json::ObjectWriter object(out);
  object.string("model", request.model);
  object.string("prompt", request.prompt);
  object.array("input_images", request.input_images,
               [](std::string& o, const std::string& image) { json::write_string(o, image); });
  object.optional("count", request.count);
  object.optional("size", request.size);
  object.close();
}

tl::expected<ImageResponse, std::string> decode(std::type_identity<ImageResponse>,
                                                const std::shared_ptr<std::string>& body) {
  auto response = Reader::decode<ImageResponse>(body, read_response);
  if (response) {
    response->storage = body;
  }
  return response;
}

asio::awaitable<Result<ImageResponse>> Client::generate_image(const ImageRequest& request) const {
  return post_image(*this, GENERATE_PATH, request);
}

asio::awaitable<Result<ImageResponse>> Client::edit_image(const ImageEditRequest& request) const {
  return post_image(*this, EDIT_PATH, request);
}

}  // namespace keltram_sdk
