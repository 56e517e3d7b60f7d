#pragma once
// The wire under a client: posts one request and pauses between attempts. The
// built-in kind speaks HTTP through libcurl; tests give one that answers from a script.
#include <keltram_sdk/config.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <keltram_sdk/async.hpp>
#include <keltram_sdk/client.hpp>
#include <tl/expected.hpp>

namespace keltram_sdk {

// May be used by several coroutines at once. Nothing is retried here: each
// `post` sends its request at most once.
class Transport {
 public:
  // A request body, sent as its pieces one after another: a large string
  // inside the JSON (a Base64 image) becomes a piece of its own instead of a copy.
  class Body {
   public:
    Body() = default;
    // A body of this one piece.
    explicit Body(std::string text);

    // Adds `piece` at the end; moved in, a large piece is never copied.
    void append(std::string piece);
    // The length in bytes.
    std::size_t size() const;
    // Copies the bytes from `offset` on into `out`, as many as fit, and
    // returns how many: 0 from the end on. Lets a transport stream the body
    // without joining it.
    std::size_t read(std::size_t offset, std::span<char> out) const;
    // The whole body as one string; for tests and diagnostics.
    std::string text() const;

   private:
    std::vector<std::string> pieces_;
  };

  struct Request {
    std::string url;
    Headers headers;  // every header to send, in order
    std::shared_ptr<const Body> body;
    bool fresh_connection = false;  // open a new connection rather than reuse one
    Observer* observer = nullptr;   // told how much of the answer body has arrived; may be null
  };

  // An answer whose status line and headers arrived.
  struct Response {
    std::uint16_t status = 0;
    Headers headers;                        // as received; values without surrounding blanks
    std::shared_ptr<std::string> body;      // the whole body; a null one fails the call as an Http error
    std::optional<Error::Http> body_error;  // why the body could not be read in full (`body` is then empty)
  };

  virtual ~Transport() = default;

  // Performs one POST on the calling coroutine's executor; fails when no
  // answer arrived or the answer was refused.
  virtual asio::awaitable<tl::expected<Response, Error::Http>> post(Request request) = 0;

  // Resumes the calling coroutine after `duration`.
  virtual asio::awaitable<void> pause(std::chrono::milliseconds duration) = 0;
};

}  // namespace keltram_sdk
