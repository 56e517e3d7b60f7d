/*
 * Runs HTTP exchanges on one libcurl multi handle, driven by Asio events. perform posts a transfer
 * to the strand, add gives it to libcurl, and libcurl's callbacks say which sockets to watch and
 * how long to wait. A ready socket or an expired timer drives libcurl forward, then collect
 * completes what has finished. The mutex guards the exchange count and the closing flag, while the
 * strand serialises work on the handle, watches and transfers. A perform needs a successful
 * try_enter first, because its end is counted out through leave.
 */
#include "wire/curl/reactor.hpp"

#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

namespace keltram_sdk::transport {

Reactor::Reactor(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)), timer_(strand_) {}

Reactor::~Reactor() { close_multi(); }

tl::expected<std::shared_ptr<Reactor>, std::string> Reactor::create(const asio::any_io_executor& executor) {
  auto reactor = std::make_shared<Reactor>(executor);
  reactor->multi_ = curl_multi_init();
  if (reactor->multi_ == nullptr) {
    return tl::make_unexpected(std::string("cannot create a libcurl multi handle"));
  }
  // The callbacks get a plain pointer without ownership; it stays valid because the reactor's
  // destructor cleans up the handle that holds it.
  Reactor* self = reactor.get();
  curl_multi_setopt(reactor->multi_, CURLMOPT_SOCKETFUNCTION, &Reactor::on_socket);
  curl_multi_setopt(reactor->multi_, CURLMOPT_SOCKETDATA, self);
  curl_multi_setopt(reactor->multi_, CURLMOPT_TIMERFUNCTION, &Reactor::on_timer_change);
  curl_multi_setopt(reactor->multi_, CURLMOPT_TIMERDATA, self);
  return reactor;
}

bool Reactor::try_enter() {
  // Locked because callers come from outside the strand; a count taken here keeps leave from
  // closing until that exchange is over.
  std::lock_guard lock(mutex_);
  if (closing_) {
    return false;
  }
  ++active_;
  return true;
}

asio::awaitable<Outcome> Reactor::perform(std::unique_ptr<Transfer> transfer) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [self = shared_from_this(), transfer = std::move(transfer)](auto handler) mutable {
        transfer->completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler));
        asio::post(self->strand_, [self, transfer = std::move(transfer)]() mutable { self->add(std::move(transfer)); });
      },
      asio::use_awaitable);
}

void Reactor::add(std::unique_ptr<Transfer> transfer) {
  CURL* easy = transfer->easy;
  // Connections belong to the multi handle and may outlive the exchange that opened them, so the
  // callback data is the reactor and not the transfer.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Reactor::on_close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  if (const CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
    transfer->completion->complete(tl::make_unexpected(Failure{curl_multi_strerror(code)}));
    leave(1);
    return;
  }
  transfers_.emplace(easy, std::move(transfer));
}

int Reactor::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  static_cast<Reactor*>(self)->watch(socket, what);
  return 0;
}

int Reactor::on_timer_change(CURLM*, long timeout_ms, void* self) {
  static_cast<Reactor*>(self)->set_timer(timeout_ms);
  return 0;
}

// libcurl closes its sockets through here, so a descriptor Asio still
// watches is always let go before its number can be reused.
int Reactor::on_close_socket(void* self, curl_socket_t socket) {
  static_cast<Reactor*>(self)->forget(socket);
  return ::close(socket);
}

void Reactor::watch(curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    forget(socket);
    return;
  }
  auto [it, inserted] = watches_.try_emplace(socket);
  Watch& w = it->second;
  if (inserted) {
    w.descriptor = std::make_unique<asio::posix::stream_descriptor>(strand_, socket);
    w.generation = ++generations_;
  }
  w.wanted = what;
  arm(socket, w);
}

void Reactor::forget(curl_socket_t socket) {
  const auto it = watches_.find(socket);
  if (it == watches_.end()) {
    return;
  }
  boost::system::error_code ignored;
  // Cancel ends the pending waits with operation_aborted; release then gives the number back, as
  // destroying a descriptor that still owns it would close libcurl's socket.
  it->second.descriptor->cancel(ignored);
  it->second.descriptor->release();
  watches_.erase(it);
}

// Each wait fires once, and the two flags keep at most one pending per direction. A watch going
// from IN to IN and OUT adds the write wait alone.
void Reactor::arm(curl_socket_t socket, Watch& w) {
  if ((w.wanted & CURL_POLL_IN) != 0 && !w.reading) {
    w.reading = true;
    w.descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::bind_executor(strand_, [self = shared_from_this(), socket,
                                                           generation = w.generation](boost::system::error_code ec) {
                               self->on_ready(socket, generation, CURL_CSELECT_IN, ec);
                             }));
  }
  if ((w.wanted & CURL_POLL_OUT) != 0 && !w.writing) {
    w.writing = true;
    w.descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                             asio::bind_executor(strand_, [self = shared_from_this(), socket,
                                                           generation = w.generation](boost::system::error_code ec) {
                               self->on_ready(socket, generation, CURL_CSELECT_OUT, ec);
                             }));
  }
}

void Reactor::on_ready(curl_socket_t socket, std::uint64_t generation, int direction, boost::system::error_code ec) {
  // Looked up by number and generation: if socket 9 was generation 4 and is now 5, a late handler
  // carrying 4 gets null.
  const auto current = [&]() -> Watch* {
    const auto it = watches_.find(socket);
    return it != watches_.end() && it->second.generation == generation ? &it->second : nullptr;
  };
  Watch* w = current();
  if (w == nullptr) {
    return;  // let go of meanwhile; a later watch of the same number is not ours
  }
  (direction == CURL_CSELECT_IN ? w->reading : w->writing) = false;
  if (ec == asio::error::operation_aborted) {
    return;
  }
  int running = 0;
  curl_multi_socket_action(multi_, socket, ec ? CURL_CSELECT_ERR : direction, &running);
  collect();
  // libcurl may have dropped or changed the watch during the calls above, so it is looked up again
  // instead of using w.
  if (Watch* still = current()) {
    arm(socket, *still);
  }
}

// Never calls libcurl from inside its own timer callback: the wait fires later, on the strand.
void Reactor::set_timer(long timeout_ms) {
  if (timeout_ms < 0) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
    // A wait that had already expired when close_multi cancelled the timer still arrives without
    // an error, hence the null check.
    if (!ec && self->multi_ != nullptr) {
      int running = 0;
      curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      self->collect();
    }
  }));
}

// Hands every finished exchange back to its coroutine.
void Reactor::collect() {
  int finished = 0;
  int queued = 0;
  while (multi_ != nullptr) {
    CURLMsg* message = curl_multi_info_read(multi_, &queued);
    if (message == nullptr) {
      break;
    }
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    // Removing the handle invalidates message, so its fields are copied first.
    curl_multi_remove_handle(multi_, easy);
    const auto it = transfers_.find(easy);
    if (it == transfers_.end()) {
      continue;
    }
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    transfers_.erase(it);
    transfer->completion->complete(transfer->outcome(code));
    ++finished;
  }
  // Left until the loop is done, because leave may clean up the handle the loop reads from.
  if (finished > 0) {
    leave(finished);
  }
}

// Once no exchange is left, the connections go and nothing stays armed.
void Reactor::leave(int count) {
  {
    std::lock_guard lock(mutex_);
    // With 3 active and 2 finished, 1 remains and the reactor stays open. At 0, closing_ is set
    // under the same lock, so no try_enter can slip in between.
    active_ -= count;
    if (active_ > 0) {
      return;
    }
    closing_ = true;
  }
  close_multi();
}

void Reactor::close_multi() {
  if (multi_ != nullptr) {
    for (auto& [easy, transfer] : transfers_) {
      // libcurl wants easy handles removed before the multi handle is cleaned up.
      curl_multi_remove_handle(multi_, easy);
    }
    transfers_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  timer_.cancel();
  while (!watches_.empty()) {
    forget(watches_.begin()->first);
  }
}

}  // namespace keltram_sdk::transport
