/*
 * Plays scripted byte-for-byte replies to HTTP clients on a loopback port. One thread accepts
 * connections and starts a worker for each, which reads a request, may wait for other requests to
 * arrive, takes the next reply from the shared script and sends it. One mutex guards the script,
 * counters and stop flag, and two condition variables wake waiting workers at shutdown.
 */
#include <testing/raw_server.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace testing_support {

namespace {

// The Content-Length of a request head, or 0.
std::size_t content_length(std::string_view head) {
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t stop = head.find("\r\n", start);
    stop = stop == std::string_view::npos ? head.size() : stop;
    const std::string_view line = head.substr(start, stop - start);
    const std::string_view name = "content-length:";
    // The name is already lower case, so folding b alone is enough. For "Content-Length: 12" the
    // rest is " 12", and stoul skips the space.
    if (line.size() > name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? b + 32 : b);
        })) {
      return std::stoul(std::string(line.substr(name.size())));
    }
    start = stop + 2;
  }
  return 0;
}

}  // namespace

RawServer::RawServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed port lets the kernel pick a free one, which getsockname reads back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  {
    // Setting the flag under the mutex stops a worker from missing the wakeup between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  gathered_.notify_all();
  // shutdown() wakes the blocked accept(); close() alone may not.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended nothing appends to workers_, so the loop below can walk it without
  // the lock.
  acceptor_.join();
  ::close(listen_fd_);
  for (std::thread& t : workers_) {
    t.join();
  }
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replies go out in the order workers reach the script, which may differ from the order of
// connections.
void RawServer::push(RawReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

// The count of read requests is never reset: with n = 3 the first two wait for the third, and
// later ones pass straight through.
void RawServer::gather(std::size_t n) {
  std::lock_guard lock(mutex_);
  gather_ = n;
}

std::size_t RawServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void RawServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Locked after accept returns; holding the mutex while blocked there would stall push and the
    // destructor.
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) {
        ::close(fd);
      }
      if (stopping_) {
        return;
      }
      continue;
    }
    ++accepted_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  // The whole request is read (closing on unread bytes would reset the
  // connection), though the replies never depend on it.
  std::string request;
  char chunk[4096];
  std::size_t end = std::string::npos;
  std::size_t want = std::string::npos;
  while (want == std::string::npos || request.size() < want) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      break;
    }
    request.append(chunk, static_cast<std::size_t>(n));
    // Searches the whole buffer since the blank line may straddle two chunks. A 60-byte head
    // announcing 12 body bytes gives want = 60 + 4 + 12 = 76.
    if (end == std::string::npos && (end = request.find("\r\n\r\n")) != std::string::npos) {
      want = end + 4 + content_length(std::string_view(request).substr(0, end));
    }
  }
  RawReply reply;
  {
    std::unique_lock lock(mutex_);
    ++read_;
    gathered_.notify_all();
    gathered_.wait(lock, [this] { return stopping_ || read_ >= gather_; });
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  auto send_all = [fd](std::string_view rest) {
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a SIGPIPE.
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  const std::string_view bytes = reply.bytes;
  // With a pause and pause_after = 10, a 30-byte reply goes out as 10 bytes, the wait, then 20. A
  // pause_after of 0 means no pause.
  const std::size_t first = reply.pause > std::chrono::milliseconds(0) ? std::min(reply.pause_after, bytes.size()) : 0;
  send_all(bytes.substr(0, first));
  if (first > 0) {
    std::unique_lock lock(mutex_);
    // Waiting on the condition rather than sleeping lets the destructor cut the pause short.
    stopped_.wait_for(lock, reply.pause, [this] { return stopping_; });
  }
  send_all(bytes.substr(first));
  if (reply.hold_open) {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopping_; });
  }
  ::close(fd);
}

}  // namespace testing_support
