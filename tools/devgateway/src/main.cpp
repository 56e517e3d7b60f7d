// devgateway: the gateway's interface on 127.0.0.1 with made-up answers, so
// zelto-oru can be tried without an account. Prints "port N" once it listens;
// SIGINT or SIGTERM end it with status 0.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "server.hpp"

static_assert(devgateway::DEMO_KEY == "sk-demo-local-gateway", "the usage text names the key");

namespace {

constexpr std::string_view USAGE =
    "usage: devgateway [--port N]   (N = 0 picks a free port)\n"
    "Answers on 127.0.0.1 with made-up pictures (png, jpeg, webp), sounds (wav) and\n"
    "chat replies, for the key sk-demo-local-gateway only.\n";

std::optional<int> parse_port(std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", USAGE);
      return 0;
    }
    std::optional<int> value;
    if (arg == "--port" && i + 1 < argc) {
      value = parse_port(argv[++i]);
    }
    if (!value) {
      fmt::print(stderr, "devgateway: bad argument '{}'\n{}", arg, USAGE);
      return 2;
    }
    port = *value;
  }

  // Signals are taken by one thread with sigwait; every other thread, the
  // server's included, inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A shell starts background jobs with SIGINT ignored; not every system keeps
  // an ignored signal pending for sigwait, even while it is blocked.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);

  std::mutex log_lock;
  devgateway::Gateway gateway([&log_lock](std::string_view line) {
    std::lock_guard lock(log_lock);
    fmt::print(stderr, "{}\n", line);
  });
  std::optional<int> bound = gateway.bind(port);
  if (!bound) {
    fmt::print(stderr, "devgateway: cannot listen on 127.0.0.1:{}\n", port);
    return 1;
  }
  if (std::fprintf(stdout, "port %d\n", *bound) < 0 || std::fflush(stdout) != 0) {
    return 1;
  }

  std::atomic<bool> served{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // A signal that comes before the server runs still stops it, once it runs.
    if (!served) {
      gateway.stop();
    }
  });
  const bool ok = gateway.serve();
  served = true;
  // Wakes the waiter when serving ended without a signal.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!ok) {
    fmt::print(stderr, "devgateway: cannot serve on 127.0.0.1:{}\n", *bound);
    return 1;
  }
  return 0;
}
