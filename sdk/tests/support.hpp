#pragma once
// Runs library coroutines to completion, and small helpers shared by the
// library's tests.
#include <utility>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <keltram_sdk/client.hpp>
#include <testing/fake_gateway.hpp>

#include "post.hpp"

namespace keltram_sdk::test {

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
  return run([&] { return post_json_raw(client, path, body, std::nullopt); });
}

inline std::string text_of(const Result<RawResponse>& result) {
  return result ? "ok: " + *result->body : to_string(result.error());
}

}  // namespace keltram_sdk::test
