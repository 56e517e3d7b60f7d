#include <keltram_sdk/client.hpp>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>
#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <fmt/format.h>
#include "records.hpp"
#include <keltram_sdk/transport.hpp>
#include <zelto_util/ascii.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/terminal_text.hpp>

#include "api_error.hpp"
#include "client_inner.hpp"
#include "headers.hpp"
#include "post.hpp"
#include "text.hpp"
#include "wire/curl/transport.hpp"

namespace keltram_sdk {

namespace {

constexpr int MAX_RETRIES = 3;
constexpr std::chrono::milliseconds BASE_DELAY{500};
constexpr std::size_t PREVIEW_BYTES = 300;
constexpr std::size_t MAX_KEY_BYTES = 256 * 1024;
// The key's two headers and these stay well inside libcurl's 1 MiB request head.
constexpr std::size_t MAX_EXTRA_HEADER_BYTES = 256 * 1024;

// Headers libcurl writes itself from the request it sends, and the other
// hop-by-hop ones: a second value would frame the request two ways
// (Content-Length beside chunked), speak for the connection, or hand a
// proxy's credentials to whoever is at the other end.
constexpr std::string_view FRAMING_HEADERS[] = {
    "content-length", "transfer-encoding", "host",    "connection",         "expect", "te", "upgrade",
    "keep-alive",     "proxy-connection",  "trailer", "proxy-authorization"};

// Tab, printable ASCII and every byte from 0x80 up.
bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      return false;
    }
  }
  return true;
}

// An HTTP field name: one or more token characters.
bool is_header_name(std::string_view name) {
  constexpr std::string_view SYMBOLS = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           SYMBOLS.find(c) != std::string_view::npos;
  });
}

Error builder_error(ConfigErrorCode code, std::string message) {
  return Error{Error::Config{code, std::move(message)}};
}

// One write per line, so lines from concurrent calls never interleave.
void write_stderr_line(std::string_view line) { zelto_util::write_all(STDERR_FILENO, line); }

// The error a call ends with when code of the caller's (`who`: its sink, observer
// or transport) threw `thrown`. Memory exhaustion goes on as it would anywhere.
Error thrown_by(std::string_view who, std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return Error{Error::Http{fmt::format("{} threw: {}", who, e.what()), HttpErrorCode::other}};
  } catch (...) {
    return Error{Error::Http{fmt::format("{} threw an exception", who), HttpErrorCode::other}};
  }
}

// Runs `call`, code of the caller's; what it throws becomes the error returned.
template <class Call>
std::optional<Error> guarded(std::string_view who, Call&& call) {
  try {
    call();
  } catch (...) {
    return thrown_by(who, std::current_exception());
  }
  return std::nullopt;
}

// Lets the client's observer make way first.
std::optional<Error> write_diagnostic(const ClientInner& inner, std::string_view line) {
  const auto write = [&] {
    if (inner.sink) {
      inner.sink(line);
    }
  };
  if (inner.observer) {
    return guarded("the observer or the diagnostic sink", [&] { inner.observer->diagnostic(write); });
  }
  return guarded("the diagnostic sink", write);
}

// Brackets one call for the client's observer, whichever way the call ends.
class Watched {
 public:
  Watched(Observer* observer, std::string_view path, const asio::any_io_executor& executor) : observer_(observer) {
    if (observer_ != nullptr) {
      failure_ = guarded("the observer", [&] { observer_->started(path, executor); });
    }
  }
  ~Watched() {
    if (observer_ != nullptr) {
      // Nothing can be returned from here any more: what it throws is dropped.
      (void)guarded("the observer", [&] { observer_->finished(); });
    }
  }
  // Why the observer refused the call's start, if it did.
  std::optional<Error>& failure() { return failure_; }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  Observer* observer_;
  std::optional<Error> failure_;
};

std::string new_idempotency_key() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

// How many hexadecimal digits of the body's SHA-256 follow a job's name: 128
// bits, so that two bodies under one name never meet.
constexpr std::size_t BODY_DIGEST_DIGITS = 32;

// `name`, "-" and the first BODY_DIGEST_DIGITS hexadecimal digits of the
// SHA-256 of `body`, read piece by piece as a transport reads it.
std::string derived_idempotency_key(std::string_view name, const Transport::Body& body) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  char chunk[16384];
  for (std::size_t offset = 0;;) {
    const std::size_t n = body.read(offset, chunk);
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(context.get(), chunk, n);
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string key(name);
  key += '-';
  constexpr char DIGITS[] = "0123456789abcdef";
  for (std::size_t i = 0; i < BODY_DIGEST_DIGITS / 2 && i < length; ++i) {
    key += DIGITS[digest[i] >> 4];
    key += DIGITS[digest[i] & 0x0F];
  }
  return key;
}

std::string status_text(std::uint16_t status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// The body of an answer as text; a body that could not be read counts as empty.
std::string body_text(const Transport::Response& response) {
  return response.body_error || !response.body ? std::string() : text::lossy_utf8(*response.body);
}

// An `Api` error from an answer whose body has not been looked at yet.
Error parse_api_error(const Transport::Response& response, std::string request_id) {
  return parse_api_error_from_text(response.status, body_text(response), std::move(request_id));
}

bool is_retryable(std::uint16_t status) { return status == 429 || status == 502 || status == 503 || status == 504; }

}  // namespace

void Observer::started(std::string_view /*path*/, const asio::any_io_executor& /*executor*/) {}
void Observer::received(std::uint64_t /*bytes*/, std::optional<std::uint64_t> /*total*/) {}
void Observer::diagnostic(const std::function<void()>& write) { write(); }
void Observer::finished() {}

ClientBuilder::ClientBuilder(std::string api_key) : api_key_(std::move(api_key)) {}

ClientBuilder& ClientBuilder::operator=(ClientBuilder&& other) noexcept {
  // A self-move would empty every string: the && setters make one easy to write.
  if (this != &other) {
    api_key_ = std::move(other.api_key_);
    base_url_ = std::move(other.base_url_);
    timeout_ = other.timeout_;
    extra_headers_ = std::move(other.extra_headers_);
    app_ = std::move(other.app_);
    insecure_http_ = other.insecure_http_;
    sink_ = std::move(other.sink_);
    sink_set_ = other.sink_set_;
    extra_root_pem_ = std::move(other.extra_root_pem_);
    observer_ = std::move(other.observer_);
    transport_ = std::move(other.transport_);
    spool_folder_ = std::move(other.spool_folder_);
  }
  return *this;
}

Result<Client> ClientBuilder::build() const& { return ClientBuilder(*this).build(); }

ClientBuilder& ClientBuilder::app(std::string app_identifier) & {
  app_ = std::move(app_identifier);
  return *this;
}

ClientBuilder& ClientBuilder::base_url(std::string url) & {
  base_url_ = std::move(url);
  return *this;
}

ClientBuilder& ClientBuilder::allow_insecure_http() & {
  insecure_http_ = true;
  return *this;
}

ClientBuilder& ClientBuilder::diagnostic_sink(DiagnosticSink sink) & {
  sink_ = std::move(sink);
  sink_set_ = true;
  return *this;
}

ClientBuilder& ClientBuilder::timeout(std::chrono::nanoseconds timeout) & {
  timeout_ = timeout;
  return *this;
}

ClientBuilder& ClientBuilder::extra_header(std::string name, std::string value) & {
  extra_headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

ClientBuilder& ClientBuilder::extra_root_certificate(std::string pem) & {
  extra_root_pem_ = std::move(pem);
  return *this;
}

ClientBuilder& ClientBuilder::observer(std::shared_ptr<Observer> observer) & {
  observer_ = std::move(observer);
  return *this;
}

ClientBuilder& ClientBuilder::spool_folder(std::string folder) & {
  spool_folder_ = std::move(folder);
  return *this;
}

ClientBuilder& ClientBuilder::transport(std::shared_ptr<Transport> transport) & {
  transport_ = std::move(transport);
  return *this;
}

const ClientInner& inner_of(const Client& client) { return *client.inner_; }

Result<Client> ClientBuilder::build() && {
  // The key travels twice (Authorization and X-API-Key); libcurl refuses a
  // request head over 1 MiB, and would call it "Out of memory".
  if (api_key_.size() > MAX_KEY_BYTES) {
    return tl::make_unexpected(builder_error(
        ConfigErrorCode::api_key_too_large,
        fmt::format("API key is too large to send ({} bytes; at most {})", api_key_.size(), MAX_KEY_BYTES)));
  }
  std::string bearer = fmt::format("Bearer {}", api_key_);
  if (!is_header_value(bearer)) {
    return tl::make_unexpected(
        builder_error(ConfigErrorCode::api_key_invalid_character, "API key contains invalid header characters"));
  }
  auto origin = check_origin(base_url_, insecure_http_ ? Plaintext::any_host : Plaintext::loopback_only);
  if (!origin) {
    const OriginRefusal& refused = origin.error();
    return tl::make_unexpected(builder_error(
        refused.code, refused.shown.empty() ? fmt::format("base URL {}", refused.reason)
                                            : fmt::format("base URL {}; got '{}'", refused.reason, refused.shown)));
  }
  Headers pairs = std::move(extra_headers_);
  if (app_) {
    pairs.emplace_back("X-Keltram-App", std::move(*app_));
  }
  Headers extra;
  std::size_t extra_bytes = 0;
  for (const auto& [name, value] : pairs) {
    if (iequals(name, "authorization") || iequals(name, "x-api-key")) {
      return tl::make_unexpected(builder_error(
          ConfigErrorCode::header_reserved,
          fmt::format("header '{}' is reserved by the SDK and cannot be overridden via extra_header", name)));
    }
    if (std::any_of(std::begin(FRAMING_HEADERS), std::end(FRAMING_HEADERS),
                    [&name = name](std::string_view framing) { return iequals(name, framing); })) {
      return tl::make_unexpected(builder_error(
          ConfigErrorCode::header_framing,
          fmt::format("header '{}' is set by the HTTP client and cannot be sent via extra_header", name)));
    }
    extra_bytes += name.size() + value.size();
    if (extra_bytes > MAX_EXTRA_HEADER_BYTES) {
      return tl::make_unexpected(
          builder_error(ConfigErrorCode::headers_too_large,
                        fmt::format("header '{}' is too large to send (extra headers reach {} bytes; at most {})", name,
                                    extra_bytes, MAX_EXTRA_HEADER_BYTES)));
    }
    if (!is_header_name(name)) {
      return tl::make_unexpected(builder_error(
          ConfigErrorCode::header_name, fmt::format("invalid header name '{}': {}", name, "invalid HTTP header name")));
    }
    if (!is_header_value(value)) {
      return tl::make_unexpected(
          builder_error(ConfigErrorCode::header_value,
                        fmt::format("invalid header value for '{}': {}", name, "failed to parse header value")));
    }
    set_header(extra, zelto_util::ascii::to_lower(name), value);
  }

  Headers fixed = {{"Authorization", bearer}, {"X-API-Key", api_key_}};
  for (const auto& [name, value] : extra) {
    set_header(fixed, name, value);
  }

  std::shared_ptr<Transport> transport = std::move(transport_);
  if (!transport) {
    // Parsed once, here, so a bad root fails before any request; libcurl itself is set up by the first one.
    transport::Settings settings;
    settings.timeout = timeout_;
    if (extra_root_pem_) {
      auto roots = transport::TrustedRoots::with_extra(transport::PUBLIC_ROOTS, *extra_root_pem_);
      if (!roots) {
        return tl::make_unexpected(builder_error(ConfigErrorCode::root_certificate, std::move(roots.error())));
      }
      settings.roots = std::move(*roots);
    }
    transport = std::make_shared<transport::CurlTransport>(std::move(settings));
  }

  auto inner = std::make_shared<ClientInner>();
  inner->extra_headers = std::move(extra);
  inner->base_url = std::move(*origin);
  inner->bearer = std::move(bearer);
  inner->default_headers = std::move(fixed);
  inner->transport = std::move(transport);
  inner->observer = std::move(observer_);
  inner->spool_folder = std::move(spool_folder_);
  inner->sink = sink_set_ ? std::move(sink_) : DiagnosticSink(write_stderr_line);
  return Client(std::move(inner));
}

IdempotencyKey::IdempotencyKey() : sent_(std::make_shared<std::string>()) {}

IdempotencyKey::IdempotencyKey(std::string name) : name_(std::move(name)), sent_(std::make_shared<std::string>()) {}

// Where a call's key is chosen, once, before its first attempt.
struct KeyChoice {
  static const std::string& choose(IdempotencyKey& key, const Transport::Body& body) {
    *key.sent_ = key.name_.empty() ? new_idempotency_key() : derived_idempotency_key(key.name_, body);
    return *key.sent_;
  }
};

asio::awaitable<Result<RawResponse>> post_body(Client client, std::string_view path_view, Transport::Body body,
                                               IdempotencyKey idempotency_key, bool spool) {
  const ClientInner& inner = inner_of(client);
  const std::string path(path_view);
  const std::string url = inner.base_url + path;
  // Sent as it is on every attempt.
  const auto payload = std::make_shared<const Transport::Body>(std::move(body));
  // A job's name goes into a header: a control character would split it.
  if (!is_header_value(idempotency_key.name())) {
    co_return tl::make_unexpected(
        builder_error(ConfigErrorCode::header_value, "idempotency key contains invalid header characters"));
  }
  // Same key on every attempt, so the gateway can recognise a repeat.
  const std::string& key = KeyChoice::choose(idempotency_key, *payload);
  // A per-request header beats a fixed one of the same name, in the fixed one's place.
  Headers headers = inner.default_headers;
  set_header(headers, "Content-Type", "application/json");
  set_header(headers, "Idempotency-Key", key);
  Watched watched(inner.observer.get(), path, co_await asio::this_coro::executor);
  if (watched.failure()) {
    co_return tl::make_unexpected(std::move(*watched.failure()));
  }

  // Every way out returns: the last attempt never takes the retry branch.
  for (int attempt = 0;; ++attempt) {
    if (inner.observer) {
      if (auto thrown = guarded("the observer", [&] { inner.observer->received(0, std::nullopt); })) {
        co_return tl::make_unexpected(std::move(*thrown));
      }
    }
    if (attempt >= 1) {
      const auto delay = BASE_DELAY * (1 << (attempt - 1));
      if (auto thrown = write_diagnostic(inner, fmt::format("[sdk] Retry {}/{} for POST {} in {}ms\n", attempt,
                                                            MAX_RETRIES, path, delay.count()))) {
        co_return tl::make_unexpected(std::move(*thrown));
      }
      std::exception_ptr thrown;
      try {
        co_await inner.transport->pause(delay);
      } catch (...) {
        thrown = std::current_exception();
      }
      if (thrown) {
        co_return tl::make_unexpected(thrown_by("the transport", thrown));
      }
    }
    Transport::Request request;
    request.url = url;
    request.headers = headers;
    request.body = payload;
    // The connection that carried a failed attempt may be on its way out.
    request.fresh_connection = attempt > 0;
    request.observer = inner.observer.get();
    if (spool) {
      request.spool_folder = inner.spool_folder;
    }
    std::optional<tl::expected<Transport::Response, Error::Http>> answer;
    std::exception_ptr thrown;
    try {
      answer.emplace(co_await inner.transport->post(std::move(request)));
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) {
      co_return tl::make_unexpected(thrown_by("the transport", thrown));
    }
    if (!*answer) {
      co_return tl::make_unexpected(Error{std::move(answer->error())});
    }
    Transport::Response& response = **answer;
    const std::uint16_t status = response.status;
    // A spooled body is read where it lies only as a success of well-formed
    // text; anything else (ill-formed bytes are mended) is read in memory.
    if (response.spooled && !(status >= 200 && status <= 299 && text::is_utf8(response.spooled->text()))) {
      response.body = std::make_shared<std::string>(response.spooled->text());
      response.spooled.reset();
    }
    // A transport of the caller's that broke its promise of a body.
    if (!response.body && !response.spooled && !response.body_error) {
      co_return tl::make_unexpected(
          Error{Error::Http{fmt::format("the transport answered {} without a body", status_text(response.status)),
                            HttpErrorCode::other}});
    }
    ResponseMeta meta = parse_response_meta(response.headers);

    if (status >= 200 && status <= 299) {
      if (response.body_error) {
        co_return tl::make_unexpected(Error{std::move(*response.body_error)});
      }
      if (response.spooled) {
        co_return RawResponse{nullptr, std::move(response.spooled), std::move(meta)};
      }
      std::shared_ptr<std::string> text = std::move(response.body);
      if (!text::is_utf8(*text)) {
        std::string lossy = text::lossy_utf8(*text);
        text = std::make_shared<std::string>();
        text->reserve(lossy.size() + JSON_PADDING);
        text->append(lossy);
      } else if (text->capacity() < text->size() + JSON_PADDING) {
        text->reserve(text->size() + JSON_PADDING);  // a transport that left no room for the reader
      }
      co_return RawResponse{std::move(text), nullptr, std::move(meta)};
    }
    if (is_retryable(status) && attempt < MAX_RETRIES) {
      const std::string error_text = body_text(response);
      if (is_permanent_error(error_text)) {
        if (auto thrown = write_diagnostic(inner, fmt::format("[sdk] POST {} returned {} but error is permanent, "
                                                              "not retrying\n",
                                                              path, status_text(status)))) {
          co_return tl::make_unexpected(std::move(*thrown));
        }
        co_return tl::make_unexpected(parse_api_error_from_text(status, error_text, std::move(meta.request_id)));
      }
      if (auto thrown = write_diagnostic(
              inner, fmt::format("[sdk] POST {} returned {}, will retry\n", path, status_text(status)))) {
        co_return tl::make_unexpected(std::move(*thrown));
      }
      continue;
    }
    co_return tl::make_unexpected(parse_api_error(response, std::move(meta.request_id)));
  }
}

Error report_decode_failure(const Client& client, std::string_view path, std::string description,
                            std::string_view body) {
  // The preview is cut first, then escaped: the answer's bytes never reach a
  // terminal raw. A sink that throws here changes nothing: the call fails already.
  (void)write_diagnostic(inner_of(client),
                         fmt::format("[sdk] JSON decode error on {}: {}\n  body preview: {}\n",
                                     zelto_util::terminal_safe(path), zelto_util::terminal_safe(description),
                                     zelto_util::terminal_safe(text::preview(body, PREVIEW_BYTES))));
  return Error{Error::Json{std::move(description)}};
}

}  // namespace keltram_sdk
