#pragma once
// The one POST every operation goes through: a body made before anything is
// awaited, sent under the retry rules, and the answer read into the
// operation's response, or reported when it does not decode.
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

#include "answer_body.hpp"
#include "records.hpp"
#include "response_meta.hpp"

namespace keltram_sdk {

// A 2xx answer: its body whole, as well-formed UTF-8 (ill-formed bytes replaced
// by U+FFFD), with at least 64 bytes of spare capacity for the JSON reader,
// in memory or spooled to a file; and its metadata.
struct RawResponse {
  std::shared_ptr<std::string> body;                // null when spooled
  std::shared_ptr<Transport::SpooledBody> spooled;  // mapped, when the body went to a file
  ResponseMeta meta;

  // The body's bytes; empty once a reader took the body.
  std::string_view text() const {
    return spooled ? spooled->text() : body ? std::string_view(*body) : std::string_view();
  }
  // The body as the readers take it.
  AnswerBody answer_body() const { return spooled ? AnswerBody(spooled) : AnswerBody(body); }
};

// Sends `body` to base URL + `path` with retries of 429/502/503/504, all under
// the key `key` chooses; returns the first 2xx answer, or the error. With
// `spool`, a 2xx body may go to an unnamed file in the client's spool folder.
// `path` must outlive the call; the client is held by the call.
asio::awaitable<Result<RawResponse>> post_body(Client client, std::string_view path, Transport::Body body,
                                               IdempotencyKey key, bool spool = false);

// Writes the "[sdk] JSON decode error" line, with at most 300 bytes of `body`
// cut back to a whole character, and returns the `Json` error.
Error report_decode_failure(const Client& client, std::string_view path, std::string description,
                            std::string_view body);

// An operation: where it is posted, and how a 2xx answer becomes its response
// (decoded, holding at most `asked` media items, and completed from the
// headers), or why it could not. A reader may take the body for itself.
template <class Response>
struct Route {
  std::string_view path;
  tl::expected<Response, std::string> (*read)(RawResponse& raw, std::size_t asked) = nullptr;
  bool spool = false;  // a media answer: its body may go to the client's spool folder
};

// The body of `request` in one piece, as its `encode` overload writes it.
template <class Request>
Transport::Body json_body(const Request& request) {
  std::string text;
  encode(text, request);
  return Transport::Body(std::move(text));
}

// Posts `body` on `route` and reads the answer. The body is made before the
// call is awaited, so the request need not outlive it; the call holds the client.
template <class Response>
asio::awaitable<Result<Response>> post(Client client, Route<Response> route, Transport::Body body, IdempotencyKey key,
                                       std::size_t asked = SIZE_MAX) {
  auto raw = co_await post_body(client, route.path, std::move(body), std::move(key), route.spool);
  if (!raw) {
    co_return tl::make_unexpected(std::move(raw.error()));
  }
  auto response = route.read(*raw, asked);
  if (!response) {
    // A reader that took the body has no preview to show.
    co_return tl::make_unexpected(report_decode_failure(client, route.path, std::move(response.error()), raw->text()));
  }
  co_return std::move(*response);
}

// A media answer decoded with its `decode` overload, header metadata filling
// only what the body left empty, as `balance` says.
template <class Response, Balance balance>
tl::expected<Response, std::string> read_media(RawResponse& raw, std::size_t asked) {
  tl::expected<Response, std::string> decoded = [&] {
    if constexpr (requires { decode(std::type_identity<Response>{}, raw.answer_body(), asked); }) {
      return decode(std::type_identity<Response>{}, raw.answer_body(), asked);
    } else {
      return decode(std::type_identity<Response>{}, raw.answer_body());
    }
  }();
  if (decoded) {
    fill_from_meta(*decoded, raw.meta, balance);
  }
  return decoded;
}

}  // namespace keltram_sdk
