#pragma once
// Runs library coroutines to completion, and small helpers shared by the
// library's tests.
#include <utility>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <keltram_sdk/client.hpp>
#include <testing/fake_gateway.hpp>

#include "post.hpp"
#include "records.hpp"

namespace keltram_sdk::test {

// A test's own record read from an answer by its `decode` overload, with the
// answer's header metadata beside it.
template <class Response>
tl::expected<std::pair<Response, ResponseMeta>, std::string> decoded_with_meta(RawResponse& raw, std::size_t) {
  auto decoded = decode(std::type_identity<Response>{}, raw.body);
  if (!decoded) {
    return tl::make_unexpected(std::move(decoded.error()));
  }
  return std::pair<Response, ResponseMeta>{std::move(*decoded), std::move(raw.meta)};
}

// `request` posted to `path` the way every operation posts, read as above.
template <class Response, class Request>
asio::awaitable<Result<std::pair<Response, ResponseMeta>>> post_record(Client client, std::string_view path,
                                                                       const Request& request,
                                                                       IdempotencyKey key = IdempotencyKey()) {
  const Route<std::pair<Response, ResponseMeta>> route{path, decoded_with_meta<Response>};
  return post(std::move(client), route, json_body(request), std::move(key));
}

// Runs `make()`'s coroutine on a pool of two threads: harsher than one thread
// driving the runtime, as the program does, since a handler may resume on either.
template <class F>
auto run(F make) {
  asio::thread_pool pool(2);
  auto future = asio::co_spawn(pool, make(), asio::use_future);
  auto result = future.get();
  pool.join();
  return result;
}

// A client of `gateway` with key "k"; `configure` may change the builder first.
template <class Configure>
Client client_of(const testing_support::FakeGateway& gateway, Configure configure) {
  ClientBuilder builder("k");
  builder.base_url(gateway.url());
  configure(builder);
  auto built = std::move(builder).build();
  if (!built) {
    throw std::runtime_error(to_string(built.error()));
  }
  return std::move(*built);
}

inline Client client_of(const testing_support::FakeGateway& gateway) {
  return client_of(gateway, [](ClientBuilder&) {});
}

// One POST of `body` to `path`, run to completion.
inline Result<RawResponse> post(const Client& client, std::string path = "/oru/v1/chat", std::string body = "{}") {
  return run([&] { return post_body(client, path, Transport::Body(body), IdempotencyKey()); });
}

inline std::string text_of(const Result<RawResponse>& result) {
  return result ? "ok: " + *result->body : to_string(result.error());
}

// A record as the library writes it into a request.
template <class T>
std::string json_of(const T& record) {
  std::string out;
  encode(out, record);
  return out;
}

}  // namespace keltram_sdk::test
