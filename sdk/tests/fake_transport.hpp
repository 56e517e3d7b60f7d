#pragma once
// Transports for tests: one that answers from a script, and the built-in one
// with pauses that only are recorded. Neither sleeps.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <keltram_sdk/transport.hpp>

#include "wire/curl/transport.hpp"

namespace keltram_sdk::test {

using Pauses = std::vector<std::chrono::milliseconds>;

// Remembers every pause asked of it and returns at once.
class PauseRecorder {
 public:
  Pauses pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 protected:
  void record_pause(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    pauses_.push_back(duration);
  }
  mutable std::mutex mutex_;

 private:
  Pauses pauses_;
};

// Answers the n-th post with the n-th exchange of its script.
class ScriptedTransport final : public Transport, public PauseRecorder {
 public:
  // An answer, or the failure of an exchange that had none.
  using Exchange = tl::expected<Response, Error::Http>;

  // What one post was given, its body joined.
  struct Sent {
    std::string url;
    Headers headers;
    std::string body;
    bool fresh_connection = false;
  };

  static Exchange answer(std::uint16_t status, std::string body, Headers headers = {}) {
    return Response{status, std::move(headers), std::make_shared<std::string>(std::move(body)), std::nullopt, nullptr};
  }
  // An answer whose body could not be read in full.
  static Exchange unreadable(std::uint16_t status, std::string reason, HttpErrorCode code = HttpErrorCode::other) {
    return Response{status, {}, std::make_shared<std::string>(), Error::Http{std::move(reason), code}, nullptr};
  }
  static Exchange no_answer(std::string reason, HttpErrorCode code = HttpErrorCode::other) {
    return tl::make_unexpected(Error::Http{std::move(reason), code});
  }

  explicit ScriptedTransport(std::vector<Exchange> script) : script_(script.begin(), script.end()) {}

  asio::awaitable<Exchange> post(Request request) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(Sent{request.url, request.headers, request.body->text(), request.fresh_connection});
    if (script_.empty()) {
      co_return no_answer("the script has no more exchanges");
    }
    Exchange next = std::move(script_.front());
    script_.pop_front();
    co_return next;
  }

  asio::awaitable<void> pause(std::chrono::milliseconds duration) override {
    record_pause(duration);
    co_return;
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::deque<Exchange> script_;
  std::vector<Sent> sent_;
};

// The built-in libcurl transport over the real wire, minus the waiting.
class UnpausedCurlTransport final : public Transport, public PauseRecorder {
 public:
  asio::awaitable<tl::expected<Response, Error::Http>> post(Request request) override {
    return wire_.post(std::move(request));
  }
  asio::awaitable<void> pause(std::chrono::milliseconds duration) override {
    record_pause(duration);
    co_return;
  }

 private:
  transport::CurlTransport wire_{transport::Settings{}};
};

}  // namespace keltram_sdk::test
