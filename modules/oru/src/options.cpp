/*
 * Searches the option tables: one row by its spelling, all rows for an error message's flag list,
 * or the arguments for a help request.
 */
#include "options.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace oru {

const Option* find_option(std::span<const Option> options, std::string_view arg) {
  const auto found = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.spelt(arg); });
  // Points into the caller's table, which must outlive the result.
  return found == options.end() ? nullptr : &*found;
}

std::string accepted_flags(std::span<const Option> options) {
  std::string out;
  for (const Option& option : options) {
    if (option.flag == HELP_OPTION.flag || option.flag == END_OF_OPTIONS.flag || !option.same_as.empty()) {
      continue;
    }
    out += fmt::format("{}{}", out.empty() ? "" : ", ", option.flag);
    // Scans the whole table, so a shorthand may stand before or after its target.
    for (const Option& shorthand : options) {
      if (shorthand.same_as == option.flag) {
        out += fmt::format("/{}", shorthand.flag);
      }
    }
  }
  return out;
}

bool asks_for_help(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return HELP_OPTION.spelt(arg); });
}

}  // namespace oru
