#pragma once
// libcurl's multi-socket interface driven by Asio: one multi handle, every
// curl_multi_* call and every libcurl callback on one strand, libcurl's own
// sockets watched (never closed) by Asio, libcurl's timer on a steady_timer.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>
#include <keltram_sdk/async.hpp>
#include <tl/expected.hpp>

#include "wire/curl/exchange.hpp"

namespace keltram_sdk::transport {

// Lives while exchanges overlap; once the last one ends, it lets go of every
// connection and stops, and a new exchange needs a new reactor.
class Reactor : public std::enable_shared_from_this<Reactor> {
 public:
  explicit Reactor(const asio::any_io_executor& executor);
  ~Reactor();

  // A reactor on `executor`; the reason when libcurl gives no multi handle.
  static tl::expected<std::shared_ptr<Reactor>, std::string> create(const asio::any_io_executor& executor);

  // Counts one more exchange in; false once the reactor has begun to close.
  bool try_enter();

  // Runs a configured exchange counted in by try_enter; resumes the caller on its own executor.
  asio::awaitable<Outcome> perform(std::unique_ptr<Transfer> transfer);

 private:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    std::uint64_t generation = 0;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false;
    bool writing = false;
  };

  void add(std::unique_ptr<Transfer> transfer);
  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*);
  static int on_timer_change(CURLM*, long timeout_ms, void* self);
  static int on_close_socket(void* self, curl_socket_t socket);
  void watch(curl_socket_t socket, int what);
  void forget(curl_socket_t socket);
  void arm(curl_socket_t socket, Watch& w);
  void on_ready(curl_socket_t socket, std::uint64_t generation, int direction, boost::system::error_code ec);
  void set_timer(long timeout_ms);
  void collect();
  void leave(int count);
  void close_multi();

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, Watch> watches_;
  std::uint64_t generations_ = 0;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::mutex mutex_;
  int active_ = 0;
  bool closing_ = false;
};

}  // namespace keltram_sdk::transport
