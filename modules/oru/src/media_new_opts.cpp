#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "arguments.hpp"
#include "media_new.hpp"
#include "usage.hpp"

namespace oru {

namespace {

// The row of media new's table whose long flag is `flag`; no such row does not compile.
consteval const Option* row(std::string_view flag) {
  for (const Option& option : NEW_OPTIONS) {
    if (option.flag == flag) {
      return &option;
    }
  }
  throw "media new has no such option";
}

// What each option of media new's table sets.
struct Binding {
  const Option* option;
  std::optional<std::string> NewOpts::*text = nullptr;     // the value, or `preset`
  std::optional<std::int32_t> NewOpts::*number = nullptr;  // the value as an integer
  bool NewOpts::*on = nullptr;                             // a switch
  std::string_view preset = {};                            // set instead of a value
};

constexpr std::array BINDINGS{
    Binding{.option = row("--kind"), .text = &NewOpts::kind},
    Binding{.option = row("--model"), .text = &NewOpts::model},
    Binding{.option = row("--voice"), .text = &NewOpts::voice},
    Binding{.option = row("--aspect"), .text = &NewOpts::aspect},
    Binding{.option = row("--size"), .text = &NewOpts::size},
    Binding{.option = row("--quality"), .text = &NewOpts::quality},
    Binding{.option = row("--format"), .text = &NewOpts::format},
    Binding{.option = row("--background"), .text = &NewOpts::background},
    Binding{.option = row("--transparent"), .text = &NewOpts::background, .preset = "transparent"},
    Binding{.option = row("--style"), .text = &NewOpts::style},
    Binding{.option = row("--duration"), .number = &NewOpts::duration},
    Binding{.option = row("--count"), .number = &NewOpts::count},
    Binding{.option = row("--out"), .text = &NewOpts::out},
    Binding{.option = row("--out-dir"), .text = &NewOpts::out_dir},
    Binding{.option = row("--json"), .on = &NewOpts::json},
    Binding{.option = row("--preview"), .text = &NewOpts::preview},
};

// Every option that --help lists is parsed (help itself is answered before).
consteval bool every_row_is_bound() {
  for (const Option& option : NEW_OPTIONS) {
    const bool bound =
        std::any_of(BINDINGS.begin(), BINDINGS.end(), [&](const Binding& b) { return b.option == &option; });
    if (bound == (option.flag == HELP_OPTION.flag)) {
      return false;
    }
  }
  return true;
}
static_assert(every_row_is_bound(), "an option of media new is listed but not parsed");

}  // namespace

Result<NewOpts> parse_new_opts(std::span<const std::string> args) {
  NewOpts opts;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    const auto binding =
        std::find_if(BINDINGS.begin(), BINDINGS.end(), [&](const Binding& b) { return b.option->spelt(arg); });
    if (binding != BINDINGS.end()) {
      const Option& option = *binding->option;
      if (binding->on != nullptr) {
        opts.*binding->on = true;
        continue;
      }
      if (option.value.empty()) {
        opts.*binding->text = std::string(binding->preset);
        continue;
      }
      auto value = next(cursor, option.flag);
      if (!value) {
        return tl::make_unexpected(value.error());
      }
      if (binding->number != nullptr) {
        auto number = parse_i32(*value, option.flag);
        if (!number) {
          return tl::make_unexpected(number.error());
        }
        opts.*binding->number = *number;
      } else {
        opts.*binding->text = std::move(*value);
      }
      continue;
    }
    if (arg.starts_with('-')) {
      return tl::make_unexpected(
          usage(fmt::format("unknown flag '{}'. media new accepts {}", arg, accepted_flags(NEW_OPTIONS))));
    }
    if (opts.prompt) {
      return tl::make_unexpected(usage("media new takes a single quoted prompt; did you forget quotes?"));
    }
    opts.prompt = arg;
  }
  return opts;
}

}  // namespace oru
