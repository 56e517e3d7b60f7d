#include "program.hpp"

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <zelto_util/system_error.hpp>

#include "output.hpp"

namespace oru {

int run_program(Args args) {
  // The calling thread drives the runtime itself: the command starts at once,
  // with no thread to start (about a millisecond each) and no hand-over to
  // one. One command is one task whose steps run in sequence, so worker
  // threads would have nothing to do.
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::system_error& e) {
    output::print_error(
        fmt::format("zelto-oru: cannot start async runtime: {} (os error {})\n", e.code().message(), e.code().value()));
    return 1;
  }
  std::exception_ptr thrown;
  std::optional<Outcome> outcome;
  boost::asio::co_spawn(*runtime, run(std::move(args)), [&](std::exception_ptr e, Outcome result) {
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
    output::print_error("zelto-oru: out of memory\n");
    return 1;
  }
  int status = 0;
  if (!outcome->has_value()) {
    output::print_error(outcome->error().line());
    status = outcome->error().exit_status();
  } else if (const int error = output::stdout_error(); error != 0) {
    // A reader that went away is no failure worth a line; a full disk is.
    if (error != EPIPE) {
      output::print_error(
          fmt::format("zelto-oru: cannot write standard output: {}\n", zelto_util::os_error_text(error)));
    }
    status = 1;
  }
  return status;
}

}  // namespace oru
