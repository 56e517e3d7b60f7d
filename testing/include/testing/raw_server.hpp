#pragma once
// A bare TCP server on 127.0.0.1 for faults an HTTP server will not commit:
// each connection reads one request head, then gets the next scripted reply
// byte for byte (in two parts a pause apart, if asked), and is either closed
// or held open until the server stops.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct RawReply {
  std::string bytes;       // sent as they are
  bool hold_open = false;  // then keep the connection open, silent, until the server stops
  // With a pause: the first `pause_after` bytes, then the pause, then the rest.
  std::size_t pause_after = 0;
  std::chrono::milliseconds pause{0};
};

class RawServer {
 public:
  RawServer();
  // Closes every held connection and joins every thread.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;
  // Queues the reply for the next connection; connections that find none are closed at once.
  void push(RawReply reply);
  // Holds every reply until `n` requests have been read, then sends them all at once.
  void gather(std::size_t n);
  std::size_t connection_count() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::deque<RawReply> script_;
  std::size_t accepted_ = 0;
  std::size_t read_ = 0;
  std::size_t gather_ = 0;
  std::condition_variable gathered_;
};

}  // namespace testing_support
