#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 that plays the gateway in tests:
// it answers from a script, one answer per request in arrival order, and
// records every request exactly as it arrived (header order and spelling
// included). It can also misbehave on purpose: hold an answer, drop the
// connection, cut a body short, or send any bytes at all.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <testing/tls_identity.hpp>

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived: names and values as sent, headers in arrival order.
struct RecordedRequest {
  std::string method;
  std::string target;           // path and query, as on the request line
  std::string version;          // "HTTP/1.1"
  HeaderList headers;           // values without the blanks around them
  std::string body;             // de-chunked when it came chunked; empty when kept as a digest
  std::uint64_t body_size = 0;  // the body's length, kept or not
  std::string body_sha256;      // its SHA-256 in lower-case hex, when too large to keep (keep_bodies_up_to)
  std::string head;             // the request line and header lines, raw, up to and including the blank line
  std::size_t connection = 0;   // the connection it came on, counted from 1 in accept order
  std::chrono::steady_clock::time_point received;  // when its reading finished

  // The value of the first header called `name` (ASCII case ignored), if any.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers called `name` (ASCII case ignored) arrived.
  std::size_t header_count(std::string_view name) const;
};

enum class Fault {
  None,
  CloseWithoutAnswer,  // read the whole request, then close without a byte of answer
  CutBody,             // send status, headers and the full Content-Length, then `cut_at` body bytes, then close
};

// One scripted answer. The server writes the status line, `headers` in order,
// then Content-Length (unless `headers` names Content-Length or
// Transfer-Encoding: then the body goes out verbatim, framing is the test's),
// Content-Encoding: gzip when `gzip`, and the body.
struct Answer {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool gzip = false;                   // compress the body and say so
  std::chrono::milliseconds delay{0};  // wait this long after the request before answering
  Fault fault = Fault::None;
  std::size_t cut_at = 0;          // body bytes sent before closing, for Fault::CutBody
  bool close = false;              // send Connection: close and close after the answer
  std::optional<std::string> raw;  // these bytes instead of an answer, then close
  // When set, the body is made as it is sent instead of `body`: each call
  // fills `piece` (given empty) with what follows, `generated_size` bytes in
  // all, so an answer of any size is never held. Called on the connection's thread.
  std::function<void(std::string& piece)> generate;
  std::uint64_t generated_size = 0;

  // `body` with Content-Type: application/json, then `headers`.
  static Answer json(int status, std::string body, HeaderList headers = {});
  // Reads the request, then closes the connection without answering.
  static Answer close_without_answer();
  // Sends `bytes` as they are (a truncated status line, broken chunking, ...), then closes.
  static Answer raw_bytes(std::string bytes);
};

class FakeGateway {
 public:
  // Plain HTTP on 127.0.0.1 and a port the system picks; serving from the start.
  FakeGateway();
  // HTTPS with `identity`; no ALPN, so clients speak HTTP/1.1.
  explicit FakeGateway(TlsIdentity identity);
  // Stops accepting, cuts every connection and joins every thread.
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https), without a trailing slash.
  std::string url() const;

  // Queues `answer` for the next request that finds the queue empty of earlier ones.
  void push(Answer answer);
  // The answer for requests that find the queue empty; at first a 500 that says no answer was scripted.
  void set_default(Answer answer);
  std::size_t pending_answers() const;
  // Answers each request by `respond` instead of the script, under the
  // gateway's lock (it must not wait): for answers that depend on what was asked.
  void set_responder(std::function<Answer(const RecordedRequest&)> respond);

  // Honours Idempotency-Key as a gateway does: a key met again with the same
  // body gets its first 2xx answer again (from neither the script nor the
  // responder, and not charged); with another body, a 409 in the gateway's
  // error shape. Answers other than 2xx are not kept, so a retry is answered anew.
  void honour_idempotency_keys();
  // The 2xx answers given for the first time: what a gateway would charge for.
  std::size_t charged() const;
  // While held, the answer to each request after the first `after` waits
  // once it is chosen, kept and charged, until release_answers() or the
  // gateway stops: a client killed meanwhile was charged for an answer it never read.
  void hold_answers(std::size_t after = 0);
  void release_answers();

  // Request bodies (sent with Content-Length) over `bytes` are read as they
  // come and kept only as their size and SHA-256, never whole.
  void keep_bodies_up_to(std::size_t bytes);

  // Every request read so far, in the order their reading finished.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far (TLS handshakes that failed included).
  std::size_t connection_count() const;
  // Waits until at least `n` requests have arrived; false if `timeout` passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Connection;

  void start();
  void accept_loop();
  void serve(const std::shared_ptr<Connection>& connection);
  // The script's next answer, or the default; mutex_ held.
  std::shared_ptr<const Answer> next_answer();
  // The answer to `request` (recorded last), keys honoured when asked; mutex_ held.
  std::shared_ptr<const Answer> answer_to(const RecordedRequest& request);
  bool pause(std::chrono::milliseconds delay);

  std::shared_ptr<void> tls_context_;  // SSL_CTX, when serving HTTPS
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<const Answer>> script_;
  std::shared_ptr<const Answer> default_;
  std::function<Answer(const RecordedRequest&)> responder_;
  bool honour_keys_ = false;
  struct KeptAnswer {
    // The request's body, or its size and digest when it was too large to keep.
    std::string body;
    std::uint64_t body_size = 0;
    std::string body_sha256;
    std::shared_ptr<const Answer> answer;
  };
  std::map<std::string, KeptAnswer> kept_;
  std::size_t charged_ = 0;
  std::optional<std::size_t> held_after_;  // hold the answers to requests after this many
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t kept_body_limit_ = SIZE_MAX;
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace testing_support
