#pragma once
// The demo gateway over HTTP on 127.0.0.1: checks the key headers, parses the
// JSON body, answers through the endpoint table, and sends the metadata
// headers (request id, model, cost ticks, a balance that counts down). A
// repeated Idempotency-Key is answered as its first request was (KeyLedger).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "keys.hpp"

namespace httplib {
class Server;
}

namespace devgateway {

// The one key the gateway takes, as scripts/demo prints it; any other gets a
// 401, so a wrong stored key shows here and not first at the real gateway.
inline constexpr std::string_view DEMO_KEY = "sk-demo-local-gateway";
inline constexpr std::int64_t START_BALANCE = 1'000'000;
inline constexpr std::size_t MAX_BODY_BYTES = 64u << 20;

class Gateway {
 public:
  // `log` gets one line per answered request, without a line feed; it may be
  // called from several threads at once.
  explicit Gateway(std::function<void(std::string_view)> log);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Binds 127.0.0.1 and `port` (0: any free port); returns the bound port, or
  // nullopt when the port cannot be had.
  std::optional<int> bind(int port);

  // Serves until stop(); false when listening fails.
  bool serve();

  // Ends serve() after the requests in progress; asked before serve() runs,
  // it ends serve() as soon as it starts. Call at most once.
  void stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::mutex mutex_;
  bool serving_ = false;  // the accept loop has started
  bool stop_asked_ = false;
  std::function<void(std::string_view)> log_;
  std::atomic<std::uint64_t> next_request_{1};
  std::atomic<std::int64_t> balance_{START_BALANCE};
  KeyLedger keys_;
};

}  // namespace devgateway
