/*
 * Turns a command's outcome into an exit status and, where one is due, a line on standard error.
 * `finish` takes both from the failure; after a success it looks at standard output's recorded
 * write error instead, so lost output does not pass as success.
 */
#include "fail.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <zelto_util/system_error.hpp>
#include <zelto_util/terminal_text.hpp>

#include "output.hpp"

namespace oru {

const std::string& Fail::message() const {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string none;
  if (const auto* u = std::get_if<Usage>(&value)) {
    return u->message;
  }
  if (const auto* r = std::get_if<Runtime>(&value)) {
    return r->message;
  }
  return none;
}

int Fail::exit_status() const {
  if (const auto* reported = std::get_if<Reported>(&value)) {
    return reported->status;
  }
  return std::holds_alternative<Usage>(value) ? 2 : 1;
}

std::string Fail::line() const {
  if (std::holds_alternative<Reported>(value)) {
    return {};
  }
  // Messages quote the gateway and file names: one line, no terminal control.
  if (std::holds_alternative<Usage>(value)) {
    return fmt::format("{}\n", zelto_util::terminal_safe(message()));
  }
  return fmt::format("zelto-oru: {}\n", zelto_util::terminal_safe(message()));
}

Fail usage(std::string_view message) { return Fail{Fail::Usage{std::string(message)}}; }

Fail runtime(std::string message) { return Fail{Fail::Runtime{std::move(message)}}; }

int finish(const Outcome& outcome) {
  if (!outcome) {
    // A `Reported` failure has an empty line here, and its own status is passed on.
    output::print_error(outcome.error().line());
    return outcome.error().exit_status();
  }
  if (const int error = output::stdout_error(); error != 0) {
    // A reader that went away is no failure worth a line; a full disk is.
    if (error != EPIPE) {
      output::print_error(
          fmt::format("zelto-oru: cannot write standard output: {}\n", zelto_util::os_error_text(error)));
    }
    // Reached for a closed pipe too: no message then, but the status is still 1.
    return 1;
  }
  return 0;
}

}  // namespace oru
