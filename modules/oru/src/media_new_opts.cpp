/*
 * Turns the arguments of media new into a NewOpts in one pass. Each argument is first offered to
 * the binding table, which ties a row of NEW_OPTIONS to the field it sets; what no binding claims
 * is either an unknown flag or the prompt. The first failure ends the parse and discards what was
 * gathered.
 */
#include <array>

#include <fmt/format.h>

#include "bindings.hpp"
#include "media_new.hpp"

namespace oru {

namespace {

// A named constant with static storage, because its address is a template argument of set_preset
// below.
constexpr std::string_view TRANSPARENT = "transparent";

consteval const Option* new_row(std::string_view flag) { return row(NEW_OPTIONS, flag); }

// What each option of media new's table sets.
constexpr std::array<Binding<NewOpts>, 17> NEW_BINDINGS{{
    {new_row("--kind"), set_text<&NewOpts::kind>},
    {new_row("--model"), set_text<&NewOpts::model>},
    {new_row("--voice"), set_text<&NewOpts::voice>},
    {new_row("--aspect"), set_text<&NewOpts::aspect>},
    {new_row("--size"), set_text<&NewOpts::size>},
    {new_row("--quality"), set_text<&NewOpts::quality>},
    {new_row("--format"), set_text<&NewOpts::format>},
    {new_row("--background"), set_text<&NewOpts::background>},
    {new_row("--transparent"), set_preset<&NewOpts::background, &TRANSPARENT>},
    {new_row("--style"), set_text<&NewOpts::style>},
    {new_row("--duration"), set_number<&NewOpts::duration>},
    {new_row("--count"), set_number<&NewOpts::count>},
    {new_row("--out"), set_text<&NewOpts::out>},
    {new_row("--out-dir"), set_text<&NewOpts::out_dir>},
    {new_row("--json"), set_on<&NewOpts::json>},
    {new_row("--preview"), set_text<&NewOpts::preview>, false, nullptr, true},
    {new_row("--idempotency-key"), set_idempotency_key<&NewOpts::idempotency_key>},
}};
// NEW_OPTIONS has 18 rows against 17 bindings; --help is the row without one.
static_assert(every_row_is_bound<NewOpts>(NEW_OPTIONS, NEW_BINDINGS),
              "an option of media new is listed but not parsed");

}  // namespace

Result<NewOpts> parse_new_opts(std::span<const std::string> args) {
  NewOpts opts;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    // Must come before the dash test below, which would reject known flags as well.
    auto bound = take_bound<NewOpts>(NEW_BINDINGS, arg, cursor, opts);
    if (!bound) {
      return tl::make_unexpected(bound.error());
    }
    if (*bound) {
      continue;
    }
    // No "--" row exists in this table, so a prompt cannot begin with a dash.
    if (arg.starts_with('-')) {
      return tl::make_unexpected(
          usage(fmt::format("unknown flag '{}'. media new accepts {}", arg, accepted_flags(NEW_OPTIONS))));
    }
    // An unquoted prompt such as red fox arrives as two arguments, and the second one ends up
    // here.
    if (opts.prompt) {
      return tl::make_unexpected(usage("media new takes a single quoted prompt; did you forget quotes?"));
    }
    opts.prompt = arg;
  }
  return opts;
}

}  // namespace oru
