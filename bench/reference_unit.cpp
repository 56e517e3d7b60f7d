// The unit that build costs are measured against: Boost.Asio and fmt, the two
// heaviest headers of the project, compiled at -O2. A build's processor time
// divided by this unit's is comparable across machines and loads.
#include <utility>  // before Asio, for Boost 1.74

#include <boost/asio.hpp>
#include <chrono>
#include <fmt/format.h>
#include <string>

int main() {
  boost::asio::io_context io;
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(1));
  std::string text;
  timer.async_wait([&](boost::system::error_code error) { text = fmt::format("{} {}", error.value(), 42); });
  io.run();
  return static_cast<int>(text.size() % 2);
}
