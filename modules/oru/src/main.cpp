// Entry: builds the runtime, runs one command on it, and turns the outcome
// into an exit status and at most one failure line.
#include <csignal>
#include <cstdio>
#include <optional>
#include <system_error>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "cli.hpp"
#include "output.hpp"

int main(int argc, char** argv) {
  // A closed stdout must end the program quietly, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
  oru::Args args(argv + 1, argv + argc);

  std::optional<boost::asio::thread_pool> runtime;
  try {
    runtime.emplace(2);
  } catch (const std::system_error& e) {
    oru::output::print_error(fmt::format("zelto-oru: cannot start async runtime: {} (os error {})\n",
                                         e.code().message(), e.code().value()));
    return 1;
  }
  auto done = boost::asio::co_spawn(*runtime, oru::run(std::move(args)), boost::asio::use_future);
  const oru::Outcome outcome = done.get();
  int status = 0;
  if (!outcome) {
    oru::output::print_error(outcome.error().line());
    status = outcome.error().exit_status();
  } else if (oru::output::stdout_failed()) {
    status = 1;
  }
  runtime->join();
  return status;
}
