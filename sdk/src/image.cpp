#include <keltram_sdk/client.hpp>
#include <keltram_sdk/image.hpp>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <zelto_util/system_error.hpp>

#include "decode.hpp"
#include "json_writer.hpp"
#include "post.hpp"
#include "records.hpp"

namespace keltram_sdk {
namespace {

using decoding::as_payload;
using decoding::as_records_or_null;
using decoding::as_value;
using decoding::Member;
using decoding::REQUIRED;

constexpr Member<GeneratedImage> IMAGE[] = {
    {"base64", as_payload<&GeneratedImage::base64>, REQUIRED},
    {"format", as_value<&GeneratedImage::format>, REQUIRED},
    {"index", as_value<&GeneratedImage::index>, REQUIRED},
};

constexpr decoding::ListCap IMAGES{MAX_MEDIA_ITEMS, "images", "MAX_MEDIA_ITEMS", true};

constexpr Member<ImageResponse> IMAGE_RESPONSE[] = {
    {"images", as_records_or_null<&ImageResponse::images, IMAGE, IMAGES>},
    {"model", as_value<&ImageResponse::model>},
    {"cost_ticks", as_value<&ImageResponse::cost_ticks>},
    {"balance_after", as_value<&ImageResponse::balance_after>},
    {"request_id", as_value<&ImageResponse::request_id>},
};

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

namespace {

// Base64 text needs no escaping: it can go out as it is, between quotes.
bool is_plain_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F && c != '"' && c != '\\';
  });
}

// The edit body with every image that needs no escaping as a piece of its own:
// moved out of a request the caller gave up (`Request` not const), copied otherwise.
// An image is the body's bulk, so a moved one is never held twice. A file
// becomes a piece made as it is sent; the errno when one cannot be held open.
template <class Request>
tl::expected<Transport::Body, int> edit_body(Request& request) {
  Transport::Body body;
  std::string current;
  json::ObjectWriter object(current);
  object.string("model", request.model);
  object.string("prompt", request.prompt);
  std::vector<std::size_t> items(request.input_images.size() + request.input_files.size());
  std::iota(items.begin(), items.end(), std::size_t{0});
  int failure = 0;
  object.array("input_images", items, [&](std::string& out, std::size_t item) {
    if (item >= request.input_images.size()) {
      const ImageFile& file = request.input_files[item - request.input_images.size()];
      out.push_back('"');
      body.append(std::move(out));
      if (!body.append_base64_of_file(file.fd, file.size)) {
        failure = errno;
      }
      out.assign(1, '"');
      return;
    }
    auto& image = request.input_images[item];
    if (!is_plain_text(image)) {
      json::write_string(out, image);
      return;
    }
    out.push_back('"');
    body.append(std::move(out));
    if constexpr (std::is_const_v<Request>) {
      body.append(image);
    } else {
      body.append(std::move(image));
    }
    out.assign(1, '"');
  });
  object.optional("count", request.count);
  object.optional("size", request.size);
  object.close();
  body.append(std::move(current));
  if (failure != 0) {
    return tl::make_unexpected(failure);
  }
  return body;
}

}  // namespace

void encode(std::string& out, const ImageEditRequest& request) {
  if (auto body = edit_body(request)) {
    out += body->text();
  }
}

tl::expected<ImageResponse, std::string> decode(std::type_identity<ImageResponse>, const AnswerBody& body,
                                                std::size_t asked) {
  return decoding::decode<ImageResponse, IMAGE_RESPONSE>(body, asked);
}

namespace {

// Generation and edit answer alike; the headers may fill in the balance.
constexpr Route<ImageResponse> IMAGE_ROUTE{"/oru/v1/images/generate", read_media<ImageResponse, Balance::FromHeaders>,
                                           true};
// An edit whose image file could not be held open for sending.
asio::awaitable<Result<ImageResponse>> refused_edit(int error) {
  co_return tl::make_unexpected(Error{Error::Http{
      fmt::format("cannot read the image to send: {}", zelto_util::os_error_text(error)), HttpErrorCode::other}});
}

constexpr Route<ImageResponse> EDIT_ROUTE{"/oru/v1/images/edit", read_media<ImageResponse, Balance::FromHeaders>, true};

}  // namespace

asio::awaitable<Result<ImageResponse>> Client::generate_image(ImageRequest request) const {
  return generate_image(std::move(request), IdempotencyKey());
}

asio::awaitable<Result<ImageResponse>> Client::generate_image(ImageRequest request, IdempotencyKey key) const {
  return post(*this, IMAGE_ROUTE, json_body(request), std::move(key), items_asked(request.count));
}

asio::awaitable<Result<ImageResponse>> Client::edit_image(ImageEditRequest request) const {
  return edit_image(std::move(request), IdempotencyKey());
}

// The body is made here, before anything is awaited: the images move into it
// and the request is not needed after.
asio::awaitable<Result<ImageResponse>> Client::edit_image(ImageEditRequest request, IdempotencyKey key) const {
  const std::size_t asked = items_asked(request.count);
  auto body = edit_body(request);
  if (!body) {
    return refused_edit(body.error());
  }
  return post(*this, EDIT_ROUTE, std::move(*body), std::move(key), asked);
}

}  // namespace keltram_sdk
