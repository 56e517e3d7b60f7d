#pragma once
// Option tables bound to the fields they set: each command's grammar binds
// every row of its table (options.hpp) to a field of its parsed form, and a
// row left unbound does not compile. A flag is one row in options.hpp, one
// entry in the command's table and one binding here.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "arguments.hpp"
#include "options.hpp"

namespace oru {

template <class Opts>
struct Binding {
  const Option* option;
  // Sets the field from the flag's value (empty for a switch); a usage
  // failure for a value it refuses.
  Result<void> (*set)(Opts& opts, const Option& option, std::string value);
  // A trailing flag without its value changes nothing, instead of failing.
  bool trailing_keeps_default = false;
  // For a value that may be left out: the next argument is the value only
  // when this accepts it; otherwise the flag stands alone (an empty value).
  bool (*takes)(std::string_view word) = nullptr;
  // "--flag=VALUE" spells it too.
  bool joined_value = false;
};

// The row of `options` whose long flag is `flag`; no such row does not compile.
consteval const Option* row(std::span<const Option> options, std::string_view flag) {
  for (const Option& option : options) {
    if (option.flag == flag) {
      return &option;
    }
  }
  throw "the table has no such option";
}

// Whether each row of `options` is bound, except --help and "--", which the
// grammars answer themselves; and no row twice.
template <class Opts>
consteval bool every_row_is_bound(std::span<const Option> options, std::span<const Binding<Opts>> bindings) {
  for (const Option& option : options) {
    const auto bound =
        std::count_if(bindings.begin(), bindings.end(), [&](const Binding<Opts>& b) { return b.option == &option; });
    const bool answered_by_grammar = option.flag == HELP_OPTION.flag || option.flag == END_OF_OPTIONS.flag;
    if (bound != (answered_by_grammar ? 0 : 1)) {
      return false;
    }
  }
  return true;
}

namespace binding_detail {

template <class T>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using type = C;
};

}  // namespace binding_detail

// The parsed form that the field pointer `Field` belongs to.
template <auto Field>
using OptsOf = typename binding_detail::MemberOf<decltype(Field)>::type;

// The value as it is, into an optional or plain text field.
template <auto Field>
Result<void> set_text(OptsOf<Field>& opts, const Option&, std::string value) {
  opts.*Field = std::move(value);
  return {};
}

// The value as a 32-bit integer (parse_i32), at least `Minimum`.
template <auto Field, std::int32_t Minimum = INT32_MIN>
Result<void> set_number(OptsOf<Field>& opts, const Option& option, std::string value) {
  auto number = parse_i32(value, option.flag);
  if (!number) {
    return tl::make_unexpected(number.error());
  }
  if (*number < Minimum) {
    return tl::make_unexpected(usage(fmt::format("{} needs {} or more, got '{}'", option.flag, Minimum, value)));
  }
  opts.*Field = *number;
  return {};
}

// A switch: the field becomes true.
template <auto Field>
Result<void> set_on(OptsOf<Field>& opts, const Option&, std::string) {
  opts.*Field = true;
  return {};
}

// A switch that sets a text field to `Preset` (a pointer to a string_view constant).
template <auto Field, const std::string_view* Preset>
Result<void> set_preset(OptsOf<Field>& opts, const Option&, std::string) {
  opts.*Field = std::string(*Preset);
  return {};
}

// The most characters a job's name for --idempotency-key may have: with the
// body's digest the key sent stays within what gateways keep (255).
inline constexpr std::size_t IDEMPOTENCY_KEY_MAX = 200;

// A job's name for its idempotency key, as it goes into a header: 1 to
// IDEMPOTENCY_KEY_MAX printable ASCII characters; no spaces, which a header's
// reader may drop.
template <auto Field>
Result<void> set_idempotency_key(OptsOf<Field>& opts, const Option& option, std::string value) {
  const bool printable = std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < '\x7f'; });
  if (value.empty() || value.size() > IDEMPOTENCY_KEY_MAX || !printable) {
    return tl::make_unexpected(usage(fmt::format("{} takes 1 to {} printable ASCII characters without spaces, got '{}'",
                                                 option.flag, IDEMPOTENCY_KEY_MAX, value)));
  }
  opts.*Field = std::move(value);
  return {};
}

// When `arg` spells a row of `bindings`: its value taken from `cursor` (when
// the row has one) and its field set; true. False for any other argument.
template <class Opts>
Result<bool> take_bound(std::span<const Binding<Opts>> bindings, const std::string& arg, ArgCursor& cursor,
                        Opts& opts) {
  auto binding =
      std::find_if(bindings.begin(), bindings.end(), [&](const Binding<Opts>& b) { return b.option->spelt(arg); });
  std::optional<std::string_view> joined;
  if (const auto eq = arg.find('='); binding == bindings.end() && eq != std::string::npos) {
    const std::string_view flag = std::string_view(arg).substr(0, eq);
    binding = std::find_if(bindings.begin(), bindings.end(),
                           [&](const Binding<Opts>& b) { return b.joined_value && b.option->spelt(flag); });
    joined = std::string_view(arg).substr(eq + 1);
  }
  if (binding == bindings.end()) {
    return false;
  }
  const Option& option = *binding->option;
  std::string value;
  if (joined) {
    if (joined->empty()) {
      return tl::make_unexpected(usage(fmt::format("{} needs a value", option.flag)));
    }
    value = std::string(*joined);
  } else if (!option.value.empty() && binding->takes != nullptr) {
    if (const std::string* word = cursor.peek(); word != nullptr && binding->takes(*word)) {
      value = cursor.take();
    }
  } else if (!option.value.empty()) {
    if (cursor.done() && binding->trailing_keeps_default) {
      return true;
    }
    auto next_value = next(cursor, option.flag);
    if (!next_value) {
      return tl::make_unexpected(next_value.error());
    }
    value = std::move(*next_value);
  }
  if (auto set = binding->set(opts, option, std::move(value)); !set) {
    return tl::make_unexpected(set.error());
  }
  return true;
}

}  // namespace oru
