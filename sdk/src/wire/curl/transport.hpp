#pragma once
// The built-in transport: libcurl's multi interface driven by Asio on the
// caller's executor, so that no worker thread blocks while an answer is
// awaited. Nothing is retried here, and no request is ever sent twice.
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <keltram_sdk/async.hpp>
#include <keltram_sdk/client.hpp>
#include <keltram_sdk/transport.hpp>
#include <tl/expected.hpp>

#include "wire/curl/proxy.hpp"
#include "wire/curl/roots.hpp"

namespace keltram_sdk::transport {

using Body = keltram_sdk::Transport::Body;
using Request = keltram_sdk::Transport::Request;
using Response = keltram_sdk::Transport::Response;

// The most an answer body may hold once decoded: past it the exchange fails
// while reading, before memory grows further.
inline constexpr std::size_t MAX_BODY_BYTES = std::size_t{2} << 30;

struct Settings {
  std::chrono::nanoseconds timeout{std::chrono::seconds(600)};  // one exchange, connecting included
  std::shared_ptr<const TrustedRoots> roots;                    // null: the compiled-in authorities alone
  std::size_t max_body_bytes = MAX_BODY_BYTES;
  EnvLookup environment = [](const char* name) -> const char* { return std::getenv(name); };  // where proxies are read
};

class Reactor;

// The built-in transport. Connections live only while exchanges overlap: once
// none is in flight, everything of libcurl and Asio is let go, so it holds
// nothing tied to an executor between calls.
class CurlTransport final : public keltram_sdk::Transport {
 public:
  explicit CurlTransport(Settings settings);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Fails with the HTTP client's description when no answer arrived: libcurl
  // missing, bad URL, connection, TLS, timeout, or a connection closed before
  // the answer; and when the answer is refused: a content coding other than
  // none or one gzip, a transfer coding other than chunked, or a body past `max_body_bytes`. A body has at least
  // JSON_PADDING spare bytes of capacity.
  asio::awaitable<tl::expected<Response, Error::Http>> post(Request request) override;

  // A steady_timer wait on the calling coroutine's executor.
  asio::awaitable<void> pause(std::chrono::milliseconds duration) override;

 private:
  Settings settings_;
  std::shared_ptr<const TrustedRoots> roots_;
  std::mutex mutex_;
  std::weak_ptr<Reactor> reactor_;
  // The execution context whose executor made `reactor_`: another context's
  // reactor is never taken, not even for a moment, since the last hold on a
  // reactor must go with its own context (its destructor cancels that
  // context's waits).
  const asio::execution_context* reactor_context_ = nullptr;
};

}  // namespace keltram_sdk::transport
