// Entry: builds the runtime, runs one command on it, and turns the outcome
// into an exit status and at most one failure line.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include <keltram_sdk/async.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <zelto_util/system_error.hpp>

#include "cli.hpp"
#include "interrupt.hpp"
#include "output.hpp"

int main(int argc, char** argv) {
  // A closed stdout must end the program quietly, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
  oru::interrupt::install();
  oru::Args args(argv + 1, argv + argc);

  // The main thread drives the runtime itself: the command starts at once,
  // with no thread to start (about a millisecond each on these machines) and
  // no hand-over to one. One command is one task whose steps run in sequence,
  // so worker threads would have nothing to do.
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::system_error& e) {
    oru::output::print_error(
        fmt::format("zelto-oru: cannot start async runtime: {} (os error {})\n", e.code().message(), e.code().value()));
    return 1;
  }
  std::exception_ptr thrown;
  std::optional<oru::Outcome> outcome;
  boost::asio::co_spawn(*runtime, oru::run(std::move(args)), [&](std::exception_ptr e, oru::Outcome result) {
    thrown = e;
    outcome = std::move(result);
  });
  // Returns once the command and everything it started have finished.
  // Running out of memory anywhere is a failure like any other, not an abort.
  try {
    runtime->run();
    if (thrown) {
      std::rethrow_exception(thrown);
    }
  } catch (const std::bad_alloc&) {
    oru::output::print_error("zelto-oru: out of memory\n");
    return 1;
  }
  int status = 0;
  if (!outcome->has_value()) {
    oru::output::print_error(outcome->error().line());
    status = outcome->error().exit_status();
  } else if (const int error = oru::output::stdout_error(); error != 0) {
    // A reader that went away is no failure worth a line; a full disk is.
    if (error != EPIPE) {
      oru::output::print_error(
          fmt::format("zelto-oru: cannot write standard output: {}\n", zelto_util::os_error_text(error)));
    }
    status = 1;
  }
  return status;
}
