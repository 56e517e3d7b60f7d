/*
 * Turns the arguments of media edit into EditOpts. Each argument is first offered to the binding
 * table; what the table does not take is either an unknown flag or one of the two positional
 * words.
 */
#include "media_edit.hpp"

#include <array>

#include <fmt/format.h>

#include "bindings.hpp"

namespace oru {

namespace {

consteval const Option* edit_row(std::string_view flag) { return row(EDIT_OPTIONS, flag); }

// What each option of media edit's table sets.
constexpr std::array<Binding<EditOpts>, 6> EDIT_BINDINGS{{
    {edit_row("--model"), set_text<&EditOpts::model>},
    {edit_row("--out"), set_text<&EditOpts::out>},
    {edit_row("--out-dir"), set_text<&EditOpts::out_dir>},
    {edit_row("--json"), set_on<&EditOpts::json>},
    {edit_row("--preview"), set_text<&EditOpts::preview>, false, nullptr, true},
    {edit_row("--idempotency-key"), set_idempotency_key<&EditOpts::idempotency_key>},
}};
// Fails the build if an option is added to EDIT_OPTIONS without a binding here.
static_assert(every_row_is_bound<EditOpts>(EDIT_OPTIONS, EDIT_BINDINGS),
              "an option of media edit is listed but not parsed");

}  // namespace

// A missing file or instruction is no error here: the field stays empty for the caller to check.
Result<EditOpts> parse_edit_opts(std::span<const std::string> args) {
  EditOpts opts;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    auto bound = take_bound<EditOpts>(EDIT_BINDINGS, arg, cursor, opts);
    if (!bound) {
      return tl::make_unexpected(bound.error());
    }
    // True means that the table took the argument, and opts is already updated.
    if (*bound) {
      continue;
    }
    if (arg.starts_with("--")) {
      return tl::make_unexpected(
          usage(fmt::format("unknown flag '{}'. media edit accepts {}", arg, accepted_flags(EDIT_OPTIONS))));
    }
    // Positions are filled in order, flags between them or not: in "a.png --json brighter" the
    // file is a.png and the instruction is brighter. A third word is refused, as an unquoted
    // instruction would give.
    if (!opts.file) {
      opts.file = arg;
    } else if (!opts.instruction) {
      opts.instruction = arg;
    } else {
      return tl::make_unexpected(usage("media edit takes <file> and one quoted instruction"));
    }
  }
  return opts;
}

}  // namespace oru
