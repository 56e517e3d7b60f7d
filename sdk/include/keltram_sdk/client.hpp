#pragma once
// The gateway client: a builder that checks the key, the origin and the
// headers, and a cheap shareable handle whose operations own what they read.
#include <keltram_sdk/config.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Takes each "[sdk] " line (retries, permanent refusals, undecodable answers),
// ending in a line feed. May be called from any of the runtime's threads, and
// calls may overlap.
using DiagnosticSink = std::function<void(std::string_view line)>;

struct ClientInner;
class Transport;

// Watches a client's calls, e.g. to show progress. Every member may be called
// from any of the runtime's threads, and calls may overlap. Each does nothing
// by default (`diagnostic` just writes): override only what you watch.
class Observer {
 public:
  virtual ~Observer() = default;
  // A call to `path` begins on `executor`, where the observer may set timers;
  // one `finished` follows when its exchanges are over, answered or failed.
  virtual void started(std::string_view path, const asio::any_io_executor& executor);
  // Answer body bytes received so far in the current attempt: 0 as each attempt begins, then growing;
  // `total` is the body's length when the answer announced it and sends it as it is (not compressed).
  virtual void received(std::uint64_t bytes, std::optional<std::uint64_t> total);
  // Must call `write` once; it hands one "[sdk] " line to the client's
  // diagnostic sink, standard error by default (a decode failure's line comes
  // after `finished`). An observer that draws on that stream clears its drawing first.
  virtual void diagnostic(const std::function<void()>& write);
  virtual void finished();
};

// How a call's Idempotency-Key is chosen; the same key goes with every attempt
// of the call. By default a fresh random UUID per call. A call that names its
// job (a batch's line, to be run again after a crash) sends the name, "-" and
// the first 32 hexadecimal digits of the SHA-256 of the request's body: the
// job run again sends the same key, so the gateway can answer it once, while
// the name reused for another request sends another. Copies share what
// `sent()` tells.
class IdempotencyKey {
 public:
  // A fresh key per call.
  IdempotencyKey();
  // The key of the job `name`; a call refuses a name with a control
  // character (a `Config` error, `header_value`) before sending anything.
  explicit IdempotencyKey(std::string name);

  // The job's name; empty for a fresh key.
  const std::string& name() const { return name_; }
  // The key the call sent, once it began; empty before.
  const std::string& sent() const { return *sent_; }

 private:
  friend struct KeyChoice;
  std::string name_;
  std::shared_ptr<std::string> sent_;
};

// A cheap handle to one immutable client state; copies share it.
//
// Each operation is a lazy coroutine: nothing is sent until it is awaited. It
// owns everything it reads: the request is moved (or copied) into it and it
// holds a copy of this handle, so neither the request nor the client need
// outlive the call, e.g. `auto op = make_client().chat(make_request()); co_await op;`.
// It runs on the executor of the coroutine that awaits it; await each
// operation object once. The response owns its data: its payloads keep the
// answer's body alive (see Payload).
class Client {
 public:
  // Chat: "stream" forced to false; request id and cost ticks always from the headers.
  asio::awaitable<Result<ChatResponse>> chat(ChatRequest request) const;
  // Media: header metadata fills only what the body left empty.
  asio::awaitable<Result<ImageResponse>> generate_image(ImageRequest request) const;
  // The request's images become pieces of the body: moved in (`std::move(request)`),
  // a large image is held once, not twice, while the call lasts.
  asio::awaitable<Result<ImageResponse>> edit_image(ImageEditRequest request) const;
  asio::awaitable<Result<VideoResponse>> generate_video(VideoRequest request) const;
  asio::awaitable<Result<MusicResponse>> generate_music(MusicRequest request) const;
  asio::awaitable<Result<TextToSpeechResponse>> text_to_speech(TextToSpeechRequest request) const;

  // The same operations under a key chosen as `key` says (IdempotencyKey).
  asio::awaitable<Result<ChatResponse>> chat(ChatRequest request, IdempotencyKey key) const;
  asio::awaitable<Result<ImageResponse>> generate_image(ImageRequest request, IdempotencyKey key) const;
  asio::awaitable<Result<ImageResponse>> edit_image(ImageEditRequest request, IdempotencyKey key) const;
  asio::awaitable<Result<VideoResponse>> generate_video(VideoRequest request, IdempotencyKey key) const;
  asio::awaitable<Result<MusicResponse>> generate_music(MusicRequest request, IdempotencyKey key) const;
  asio::awaitable<Result<TextToSpeechResponse>> text_to_speech(TextToSpeechRequest request, IdempotencyKey key) const;

 private:
  friend class ClientBuilder;
  friend const ClientInner& inner_of(const Client& client);
  explicit Client(std::shared_ptr<const ClientInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const ClientInner> inner_;
};

class ClientBuilder {
 public:
  // A builder for this key, every other setting at its default.
  explicit ClientBuilder(std::string api_key);
  ClientBuilder(const ClientBuilder&) = default;
  ClientBuilder(ClientBuilder&&) = default;
  ClientBuilder& operator=(const ClientBuilder&) = default;
  // Assigning a builder to itself (`b = std::move(b).app("x")`) leaves it as it was.
  ClientBuilder& operator=(ClientBuilder&& other) noexcept;
  ~ClientBuilder() = default;

  // Each setter replaces its setting; the && forms let a chain end in build().
  // Sent as the X-Keltram-App header.
  ClientBuilder& app(std::string app_identifier) &;
  ClientBuilder&& app(std::string app_identifier) && { return std::move(app(std::move(app_identifier))); }
  // The gateway's origin, checked by build() (check_origin): https://, or
  // http:// to this machine only; one trailing "/" is dropped.
  ClientBuilder& base_url(std::string url) &;
  ClientBuilder&& base_url(std::string url) && { return std::move(base_url(std::move(url))); }
  // Lets build() take an http:// base URL to any host. The key then travels in
  // clear text: for a gateway reached through a network you trust alone.
  ClientBuilder& allow_insecure_http() &;
  ClientBuilder&& allow_insecure_http() && { return std::move(allow_insecure_http()); }
  // Bounds each exchange, connecting included (not the pauses between attempts).
  ClientBuilder& timeout(std::chrono::nanoseconds timeout) &;
  ClientBuilder&& timeout(std::chrono::nanoseconds timeout) && { return std::move(this->timeout(timeout)); }
  // Appended to the extra headers; a later one of the same name (ASCII case ignored) wins.
  // build() refuses the key's headers, the ones the HTTP client frames the
  // request with (Content-Length, Transfer-Encoding, Host, Connection, Expect,
  // TE, Upgrade), the other hop-by-hop ones (Keep-Alive, Proxy-Connection,
  // Trailer, Proxy-Authorization), and extra headers over 256 KiB in all.
  ClientBuilder& extra_header(std::string name, std::string value) &;
  ClientBuilder&& extra_header(std::string name, std::string value) && {
    return std::move(extra_header(std::move(name), std::move(value)));
  }
  // PEM root certificates trusted besides the compiled-in authorities by the
  // built-in wire: a company's TLS-inspecting proxy's root, a test's own.
  // build() refuses text that holds no readable certificate.
  ClientBuilder& extra_root_certificate(std::string pem) &;
  ClientBuilder&& extra_root_certificate(std::string pem) && {
    return std::move(extra_root_certificate(std::move(pem)));
  }
  // Told of every call of the built client; none by default.
  ClientBuilder& observer(std::shared_ptr<Observer> observer) &;
  ClientBuilder&& observer(std::shared_ptr<Observer> observer) && {
    return std::move(this->observer(std::move(observer)));
  }

  // Where the "[sdk] " lines go instead of standard error; an empty function
  // drops them. The observer, if any, is still handed each line first.
  ClientBuilder& diagnostic_sink(DiagnosticSink sink) &;
  ClientBuilder&& diagnostic_sink(DiagnosticSink sink) && { return std::move(diagnostic_sink(std::move(sink))); }

  // Media answers (images, video, music, speech) are written to an unnamed
  // file in `folder` as they arrive and read through a mapping, so that their
  // size does not weigh on memory: give a folder on the file system the media
  // will be saved to, not a tmpfs (whose pages are memory). Where no such file
  // can be made, or by default (empty), an answer is held in memory. The
  // built-in wire alone spools.
  ClientBuilder& spool_folder(std::string folder) &;
  ClientBuilder&& spool_folder(std::string folder) && { return std::move(spool_folder(std::move(folder))); }

  // Carries every exchange and pause instead of the built-in libcurl one, which
  // alone reads the timeout and the extra root certificate.
  ClientBuilder& transport(std::shared_ptr<Transport> transport) &;
  ClientBuilder&& transport(std::shared_ptr<Transport> transport) && {
    return std::move(this->transport(std::move(transport)));
  }

  // Checks the key, the origin, the headers and the extra root certificate in
  // that order; the first failure is a `Config` error naming it. Extra header
  // names are sent folded to lower case.
  // libcurl is set up by the first request, not here. On a named builder
  // (`builder.build()`) the settings are copied and the builder may build
  // again; `std::move(builder).build()` and a chain take them over instead.
  Result<Client> build() const&;
  Result<Client> build() &&;

 private:
  std::string api_key_;
  std::string base_url_{DEFAULT_BASE_URL};
  std::chrono::nanoseconds timeout_{std::chrono::seconds(600)};
  Headers extra_headers_;
  std::optional<std::string> app_;
  bool insecure_http_ = false;
  DiagnosticSink sink_;
  bool sink_set_ = false;
  std::optional<std::string> extra_root_pem_;
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<Transport> transport_;
  std::string spool_folder_;
};

}  // namespace keltram_sdk
