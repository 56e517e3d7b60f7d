/*
 * Sends a request through libcurl on the caller's executor. post sets up libcurl once, configures
 * the transfer, then joins the current reactor or makes a new one, and awaits the exchange there.
 * The transport holds the reactor weakly, so the reactor's life is set by the work using it.
 */
#include "wire/curl/transport.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "wire/curl/exchange.hpp"
#include "wire/curl/reactor.hpp"

namespace keltram_sdk::transport {

namespace {

// libcurl's process-wide set-up, done once before the first handle; the reason when it fails.
const std::optional<std::string>& global_failure() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return std::string("cannot initialise libcurl: ") + curl_easy_strerror(code);
    }
    return std::nullopt;
  }();
  return failure;
}

}  // namespace

CurlTransport::CurlTransport(Settings settings)
    : settings_(std::move(settings)), roots_(settings_.roots ? settings_.roots : TrustedRoots::compiled_in()) {}

CurlTransport::~CurlTransport() = default;

asio::awaitable<tl::expected<Response, Error::Http>> CurlTransport::post(Request request) {
  if (const auto& failure = global_failure()) {
    co_return tl::make_unexpected(Error::Http{*failure});
  }
  auto transfer = std::make_unique<Transfer>();
  // Done before any reactor is entered, so a refused request leaves no exchange counted in.
  if (auto refused = configure(*transfer, request, settings_, *roots_)) {
    co_return tl::make_unexpected(std::move(*refused));
  }
  const auto executor = co_await asio::this_coro::executor;
  const asio::execution_context* context = &asio::query(executor, asio::execution::context);
  std::shared_ptr<Reactor> reactor;
  {
    // The lock covers choosing and replacing the reactor, and is released before the co_await
    // below.
    std::lock_guard lock(mutex_);
    if (reactor_context_ == context) {
      reactor = reactor_.lock();
    }
    if (!reactor || !reactor->try_enter()) {
      auto created = Reactor::create(executor);
      if (!created) {
        co_return tl::make_unexpected(Error::Http{std::move(created.error())});
      }
      reactor = std::move(*created);
      // Cannot be refused: nobody else has the new reactor yet, so nothing can have closed it.
      reactor->try_enter();
      reactor_ = reactor;
      reactor_context_ = context;
    }
  }
  co_return co_await reactor->perform(std::move(transfer));
}

asio::awaitable<void> CurlTransport::pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  // An error from the wait goes into ignored instead of being thrown into the coroutine.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace keltram_sdk::transport
