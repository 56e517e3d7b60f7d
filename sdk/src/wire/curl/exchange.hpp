#pragma once
// One exchange with libcurl: its easy handle and settings, the callbacks that
// send the body in pieces and take the answer in, and the outcome they make.
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <keltram_sdk/transport.hpp>
#include <tl/expected.hpp>

#include "wire/curl/proxy.hpp"
#include "wire/curl/roots.hpp"
#include "wire/curl/transport.hpp"
#include "wire/curl/verdict.hpp"

namespace keltram_sdk::transport {

using Failure = Error::Http;
using Outcome = tl::expected<Response, Failure>;

// The awaiting coroutine's completion handler, type-erased; resumed on its own executor.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Outcome outcome) = 0;
};

template <class Handler>
class CompletionFor final : public Completion {
 public:
  explicit CompletionFor(Handler handler) : handler_(std::move(handler)) {}
  void complete(Outcome outcome) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
      handler(std::move(outcome));
    });
  }

 private:
  Handler handler_;
};

// One exchange: its easy handle, what it sends, and the answer as it arrives.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* pinned = nullptr;  // CURLOPT_RESOLVE entries
  std::shared_ptr<const Body> upload;
  std::size_t upload_size = 0;
  std::size_t uploaded = 0;
  char error[CURL_ERROR_SIZE] = {};
  Response response;
  std::string spool_folder;                       // where a 2xx body goes instead of memory; empty: nowhere
  std::unique_ptr<Transport::SpooledBody> spool;  // the current answer's, when spooled
  std::uint64_t received = 0;                     // body bytes of the current answer
  bool head_done = false;                         // the final status line and all its headers arrived
  std::optional<std::string> write_failure;
  std::optional<Failure> refusal;  // the answer itself is refused, whatever its status
  std::size_t max_body = MAX_BODY_BYTES;
  std::optional<std::uint64_t> body_length;  // as announced, when the body arrives as it is stored
  std::unique_ptr<Completion> completion;
  Observer* observer = nullptr;
  const TrustedRoots* roots = nullptr;
  std::shared_ptr<TlsVerdict> verdict = std::make_shared<TlsVerdict>();
  std::optional<ProxyChoice> proxy;
  std::string host;  // the gateway's, as in the URL
  std::string port;  // the gateway's, its scheme's default when the URL names none

  Transfer() { response.body = std::make_shared<std::string>(); }
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // libcurl's callbacks; `self` is the Transfer.
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  // libcurl's CURLOPT_SSL_CTX_FUNCTION: the roots, and a recorder of the certificate check.
  static CURLcode on_ssl_context(CURL* easy, void* ssl_ctx, void* self);

  // The result of the finished exchange.
  Outcome outcome(CURLcode code);

 private:
  std::optional<Failure> refused_coding() const;
  Failure too_large() const;
  std::optional<Failure> reserve_body();
  void open_spool();
  std::optional<Failure> named_failure(CURLcode code, const std::string& curl_text) const;
};

// Sets up `t` to send `request`, through the proxy the environment names;
// the failure when libcurl refuses a setting or could not use that proxy.
std::optional<Failure> configure(Transfer& t, const Request& request, const Settings& settings,
                                 const TrustedRoots& roots);

}  // namespace keltram_sdk::transport
