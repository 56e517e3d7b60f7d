#pragma once
// The one JSON POST every operation goes through, with the retry rules, and
// the report of an answer that does not decode.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <keltram_sdk/client.hpp>
#include <keltram_sdk/transport.hpp>

#include "records.hpp"

namespace keltram_sdk {

// A 2xx answer: its body whole, as well-formed UTF-8 (ill-formed bytes replaced
// by U+FFFD), with at least 64 bytes of spare capacity for the JSON reader; and its metadata.
struct RawResponse {
  std::shared_ptr<std::string> body;
  ResponseMeta meta;
};

// Sends `body` to base URL + `path` with retries of 429/502/503/504; returns the
// first 2xx answer, or the error. A fresh idempotency key is made when none is
// given. `path` must outlive the call; the client is held by the call.
asio::awaitable<Result<RawResponse>> post_body(Client client, std::string_view path, Transport::Body body,
                                               std::optional<std::string> idempotency_key);

// post_body for a body in one piece.
asio::awaitable<Result<RawResponse>> post_json_raw(Client client, std::string_view path, std::string body,
                                                   std::optional<std::string> idempotency_key);

// Writes the "[sdk] JSON decode error" line, with at most 300 bytes of `body`
// cut back to a whole character, and returns the `Json` error.
Error report_decode_failure(const Client& client, std::string_view path, std::string description,
                            std::string_view body);

// A 2xx answer decoded with the `decode` overload of Response, or the error;
// a Response whose decoder takes the count asked for is given `asked`.
template <class Response>
Result<std::pair<Response, ResponseMeta>> decode_raw(const Client& client, std::string_view path,
                                                     Result<RawResponse> raw, std::size_t asked) {
  if (!raw) {
    return tl::make_unexpected(std::move(raw.error()));
  }
  tl::expected<Response, std::string> decoded = [&] {
    if constexpr (requires { decode(std::type_identity<Response>{}, raw->body, asked); }) {
      return decode(std::type_identity<Response>{}, raw->body, asked);
    } else {
      return decode(std::type_identity<Response>{}, raw->body);
    }
  }();
  if (!decoded) {
    return tl::make_unexpected(report_decode_failure(client, path, std::move(decoded.error()), *raw->body));
  }
  return std::pair<Response, ResponseMeta>{std::move(*decoded), std::move(raw->meta)};
}

template <class Response>
asio::awaitable<Result<std::pair<Response, ResponseMeta>>> post_encoded(Client client, std::string_view path,
                                                                        std::string body,
                                                                        std::optional<std::string> idempotency_key,
                                                                        std::size_t asked) {
  auto raw = co_await post_json_raw(client, path, std::move(body), std::move(idempotency_key));
  co_return decode_raw<Response>(client, path, std::move(raw), asked);
}

// Serialises `request` with its `encode` overload at once, then (when awaited)
// posts it and decodes a 2xx body with the `decode` overload of Response: the
// request is not needed once this returns.
template <class Response, class Request>
asio::awaitable<Result<std::pair<Response, ResponseMeta>>> post_json_with_idempotency(
    Client client, std::string_view path, const Request& request,
    std::optional<std::string> idempotency_key = std::nullopt) {
  std::string body;
  encode(body, request);
  std::size_t asked = SIZE_MAX;
  if constexpr (requires { request.count; }) {
    asked = items_asked(request.count);
  }
  return post_encoded<Response>(std::move(client), path, std::move(body), std::move(idempotency_key), asked);
}

}  // namespace keltram_sdk
