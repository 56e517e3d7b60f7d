#pragma once
// What a built client holds: checked once by ClientBuilder::build, never changed after.
#include <memory>
#include <string>

#include <keltram_sdk/client.hpp>

#include "transport.hpp"

namespace keltram_sdk {

// post_json_raw for a body in pieces.
asio::awaitable<Result<RawResponse>> post_body(const Client& client, std::string_view path, transport::Body body,
                                               std::optional<std::string> idempotency_key);

struct ClientInner {
  Headers extra_headers;  // checked extra headers and the app header; names in lower case, first-insertion order
  std::string base_url;
  std::string bearer;  // "Bearer {key}"
  std::unique_ptr<const transport::Transport> http;  // carries every fixed header on each request
  std::shared_ptr<Observer> observer;                 // may be null
};

}  // namespace keltram_sdk
