#pragma once
// The gateway client: a builder that validates the key and headers, a cheap
// shareable handle, and the one JSON POST every operation goes through.
#include <keltram_sdk/config.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <keltram_sdk/async.hpp>
#include <keltram_sdk/base_url.hpp>
#include <keltram_sdk/error.hpp>
#include <tl/expected.hpp>

namespace keltram_sdk {

struct ChatRequest;
struct ChatResponse;
struct ImageRequest;
struct ImageEditRequest;
struct ImageResponse;
struct VideoRequest;
struct VideoResponse;
struct MusicRequest;
struct MusicResponse;
struct TextToSpeechRequest;
struct TextToSpeechResponse;

template <class T>
using Result = tl::expected<T, Error>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Per-response bookkeeping the gateway sends in headers.
struct ResponseMeta {
  std::string request_id;
  std::string model;
  std::int64_t cost_ticks = 0;
  std::int64_t balance_after = 0;
};

// Reads X-ORU-Request-Id, X-ORU-Model, X-ORU-Cost-Ticks and X-ORU-Balance-After
// (names case-insensitive, first occurrence wins); unusable values read as empty or 0.
ResponseMeta parse_response_meta(const Headers& headers);

struct ClientInner;
class Transport;

// Watches a client's calls, e.g. to show progress. Every member may be called
// from any of the runtime's threads, and calls may overlap.
class Observer {
 public:
  virtual ~Observer() = default;
  // A call to `path` begins on `executor`, where the observer may set timers;
  // one `finished` follows when its exchanges are over, answered or failed.
  virtual void started(std::string_view path, const asio::any_io_executor& executor) = 0;
  // Answer body bytes received so far in the current attempt: 0 as each attempt begins, then growing;
  // `total` is the body's length when the answer announced it and sends it as it is (not compressed).
  virtual void received(std::uint64_t bytes, std::optional<std::uint64_t> total) = 0;
  // Must call `write` once; it puts one "[sdk] " line on standard error (a
  // decode failure's line comes after `finished`). An observer that draws on
  // that stream clears its drawing first.
  virtual void diagnostic(const std::function<void()>& write) = 0;
  virtual void finished() = 0;
};

// A cheap handle to one immutable client state; copies share it.
class Client {
 public:
  explicit Client(std::shared_ptr<const ClientInner> inner) : inner_(std::move(inner)) {}

  // Chat: "stream" forced to false; request id and cost ticks always from the headers.
  asio::awaitable<Result<ChatResponse>> chat(const ChatRequest& request) const;
  // Media: header metadata fills only what the body left empty.
  asio::awaitable<Result<ImageResponse>> generate_image(const ImageRequest& request) const;
  asio::awaitable<Result<ImageResponse>> edit_image(const ImageEditRequest& request) const;
  // The same, taking the request's images into the body instead of copying
  // them: a large image is held once, not twice, while the call lasts.
  asio::awaitable<Result<ImageResponse>> edit_image(ImageEditRequest&& request) const;
  asio::awaitable<Result<VideoResponse>> generate_video(const VideoRequest& request) const;
  asio::awaitable<Result<MusicResponse>> generate_music(const MusicRequest& request) const;
  asio::awaitable<Result<TextToSpeechResponse>> text_to_speech(const TextToSpeechRequest& request) const;

 private:
  friend const ClientInner& inner_of(const Client& client);
  std::shared_ptr<const ClientInner> inner_;
};

class ClientBuilder {
 public:
  // A builder for this key, every other setting at its default.
  explicit ClientBuilder(std::string api_key);

  // Each setter replaces its setting; the && forms let a chain end in build().
  // Sent as the X-Keltram-App header.
  ClientBuilder& app(std::string app_identifier) &;
  ClientBuilder&& app(std::string app_identifier) && { return std::move(app(std::move(app_identifier))); }
  // Scheme and host (and port), no trailing slash: request paths are appended as they are.
  ClientBuilder& base_url(std::string url) &;
  ClientBuilder&& base_url(std::string url) && { return std::move(base_url(std::move(url))); }
  // Bounds each exchange, connecting included (not the pauses between attempts).
  ClientBuilder& timeout(std::chrono::nanoseconds timeout) &;
  ClientBuilder&& timeout(std::chrono::nanoseconds timeout) && { return std::move(this->timeout(timeout)); }
  // Appended to the extra headers; a later one of the same name (ASCII case ignored) wins.
  ClientBuilder& extra_header(std::string name, std::string value) &;
  ClientBuilder&& extra_header(std::string name, std::string value) && {
    return std::move(extra_header(std::move(name), std::move(value)));
  }
  // A PEM root certificate trusted besides the compiled-in authorities; for tests of the library.
  // Text that holds no readable certificate fails every request, before anything is sent.
  ClientBuilder& extra_root_certificate(std::string pem) &;
  ClientBuilder&& extra_root_certificate(std::string pem) && {
    return std::move(extra_root_certificate(std::move(pem)));
  }
  // Told of every call of the built client; none by default.
  ClientBuilder& observer(std::shared_ptr<Observer> observer) &;
  ClientBuilder&& observer(std::shared_ptr<Observer> observer) && {
    return std::move(this->observer(std::move(observer)));
  }

  // Carries every exchange and pause instead of the built-in libcurl one, which
  // alone reads the timeout and the extra root certificate.
  ClientBuilder& transport(std::shared_ptr<Transport> transport) &;
  ClientBuilder&& transport(std::shared_ptr<Transport> transport) && {
    return std::move(this->transport(std::move(transport)));
  }

  // Checks key and headers in order; the first failure is an `Api` error with
  // status 0. Extra header names are sent folded to lower case. libcurl is
  // set up by the first request, not here.
  Result<Client> build() &&;

 private:
  std::string api_key_;
  std::string base_url_{DEFAULT_BASE_URL};
  std::chrono::nanoseconds timeout_{std::chrono::seconds(600)};
  Headers extra_headers_;
  std::optional<std::string> app_;
  std::optional<std::string> extra_root_pem_;
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<Transport> transport_;
};

// A 2xx answer: its body whole, as well-formed UTF-8 (ill-formed bytes replaced
// by U+FFFD), with at least 64 bytes of spare capacity for the JSON reader; and its metadata.
struct RawResponse {
  std::shared_ptr<std::string> body;
  ResponseMeta meta;
};

// Sends `body` to base URL + `path` with retries of 429/502/503/504; returns the
// first 2xx answer, or the error. A fresh idempotency key is made when none is given.
asio::awaitable<Result<RawResponse>> post_json_raw(const Client& client, std::string_view path, std::string body,
                                                   std::optional<std::string> idempotency_key);

// Writes the "[sdk] JSON decode error" line, with at most 300 bytes of `body`
// cut back to a whole character, and returns the `Json` error.
Error report_decode_failure(const Client& client, std::string_view path, std::string description,
                            std::string_view body);

// Serialises `request` with its `encode` overload, posts it, and decodes a 2xx
// body with the `decode` overload of Response.
template <class Response, class Request>
asio::awaitable<Result<std::pair<Response, ResponseMeta>>> post_json_with_idempotency(
    const Client& client, std::string_view path, const Request& request,
    std::optional<std::string> idempotency_key = std::nullopt) {
  std::string body;
  encode(body, request);
  auto raw = co_await post_json_raw(client, path, std::move(body), std::move(idempotency_key));
  if (!raw) {
    co_return tl::make_unexpected(std::move(raw.error()));
  }
  tl::expected<Response, std::string> decoded = decode(std::type_identity<Response>{}, raw->body);
  if (!decoded) {
    co_return tl::make_unexpected(report_decode_failure(client, path, std::move(decoded.error()), *raw->body));
  }
  co_return std::pair<Response, ResponseMeta>{std::move(*decoded), std::move(raw->meta)};
}

}  // namespace keltram_sdk
