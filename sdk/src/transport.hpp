#pragma once
// One HTTP POST exchange under the client: libcurl's multi interface driven by
// Asio on the caller's executor, so that no worker thread blocks while an
// answer is awaited. Nothing is retried here, and no request is ever sent twice.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <keltram_sdk/async.hpp>
#include <keltram_sdk/client.hpp>
#include <tl/expected.hpp>

namespace keltram_sdk::transport {

// Spare capacity past the end of every answer body, for the JSON reader.
inline constexpr std::size_t BODY_PADDING = 64;

// The most an answer body may hold once decoded: past it the exchange fails
// while reading, before memory grows further.
inline constexpr std::size_t MAX_BODY_BYTES = std::size_t{2} << 30;

struct Settings {
  Headers default_headers;  // on every request, unless the request names the header itself
  std::chrono::nanoseconds timeout{std::chrono::seconds(600)};  // one exchange, connecting included
  std::string extra_root_pem;  // trusted besides the compiled-in authorities; may be empty
  std::size_t max_body_bytes = MAX_BODY_BYTES;
};

// A request body sent as its pieces one after another: a large string inside
// the JSON (a Base64 image) becomes a piece of its own instead of a copy.
struct Body {
  std::vector<std::string> pieces;

  std::size_t size() const;
  // The pieces joined; for tests and diagnostics.
  std::string text() const;
};

struct Request {
  std::string url;
  Headers headers;  // beat default headers of the same name (ASCII case ignored)
  std::shared_ptr<const Body> body;
  bool fresh_connection = false;  // open a new connection rather than reuse one
  Observer* observer = nullptr;   // told how much of the body has arrived; may be null
};

// An answer whose status line and headers arrived.
struct Response {
  std::uint16_t status = 0;
  Headers headers;                        // as received; values without surrounding blanks
  std::shared_ptr<std::string> body;      // the whole body; capacity() >= size() + BODY_PADDING
  std::optional<std::string> body_error;  // why the body could not be read in full (`body` is then empty)
};

// The same header list with `name` set to `value`: an earlier header of that
// name (ASCII case ignored) keeps its place and takes the new value.
void set_header(Headers& headers, std::string_view name, std::string_view value);

class Engine;

// Shareable between coroutines and threads. Connections live only while
// exchanges overlap: once none is in flight, everything of libcurl and Asio is
// let go, so a Transport holds nothing tied to an executor between calls.
class Transport {
 public:
  explicit Transport(Settings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Performs one POST on the calling coroutine's executor. Fails with the
  // HTTP client's description when no answer arrived: libcurl missing, bad
  // URL, connection, TLS, timeout, or a connection closed before the answer;
  // and when the answer is refused: a content coding other than none or one
  // gzip, or a body past `max_body_bytes`.
  asio::awaitable<tl::expected<Response, std::string>> post(Request request) const;

 private:
  Settings settings_;
  std::string ca_bundle_;  // the compiled-in roots plus the extra one, when there is one
  mutable std::mutex mutex_;
  mutable std::weak_ptr<Engine> engine_;
};

}  // namespace keltram_sdk::transport
