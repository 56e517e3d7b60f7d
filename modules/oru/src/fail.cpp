#include "fail.hpp"

#include <fmt/format.h>
#include <zelto_util/terminal_text.hpp>

namespace oru {

const std::string& Fail::message() const {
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

}  // namespace oru
