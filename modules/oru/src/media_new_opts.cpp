#include <array>

#include <fmt/format.h>

#include "arguments.hpp"
#include "media_new.hpp"

namespace oru {

namespace {

using TextField = std::optional<std::string> NewOpts::*;
using IntField = std::optional<std::int32_t> NewOpts::*;

struct TextFlag {
  std::string_view name;
  std::string_view long_name;  // named in "needs a value" even when the short form was typed
  TextField field;
};

constexpr std::array<TextFlag, 14> TEXT_FLAGS{{
    {"--kind", "--kind", &NewOpts::kind},
    {"-k", "--kind", &NewOpts::kind},
    {"--model", "--model", &NewOpts::model},
    {"-m", "--model", &NewOpts::model},
    {"--voice", "--voice", &NewOpts::voice},
    {"--aspect", "--aspect", &NewOpts::aspect},
    {"--size", "--size", &NewOpts::size},
    {"--quality", "--quality", &NewOpts::quality},
    {"-q", "--quality", &NewOpts::quality},
    {"--format", "--format", &NewOpts::format},
    {"-f", "--format", &NewOpts::format},
    {"--background", "--background", &NewOpts::background},
    {"--bg", "--background", &NewOpts::background},
    {"--style", "--style", &NewOpts::style},
}};

struct IntFlag {
  std::string_view name;
  IntField field;
};

constexpr std::array<IntFlag, 2> INT_FLAGS{{
    {"--duration", &NewOpts::duration},
    {"--count", &NewOpts::count},
}};

}  // namespace

Result<NewOpts> parse_new_opts(std::span<const std::string> args) {
  NewOpts opts;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    if (arg == "--json") {
      opts.json = true;
      continue;
    }
    if (arg == "--transparent") {
      opts.background = "transparent";
      continue;
    }
    bool matched = false;
    for (const TextFlag& flag : TEXT_FLAGS) {
      if (arg == flag.name) {
        auto value = next(cursor, flag.long_name);
        if (!value) {
          return tl::make_unexpected(value.error());
        }
        opts.*flag.field = std::move(*value);
        matched = true;
        break;
      }
    }
    for (const IntFlag& flag : INT_FLAGS) {
      if (!matched && arg == flag.name) {
        auto value = next(cursor, flag.name);
        if (!value) {
          return tl::make_unexpected(value.error());
        }
        auto number = parse_i32(*value, flag.name);
        if (!number) {
          return tl::make_unexpected(number.error());
        }
        opts.*flag.field = *number;
        matched = true;
      }
    }
    if (matched) {
      continue;
    }
    if (arg.starts_with('-')) {
      return tl::make_unexpected(usage(
          fmt::format("unknown flag '{}'. media new accepts --kind, --model, --voice, --aspect, --size, --quality, "
                      "--format, --background/--transparent, --style, --duration, --count, --json",
                      arg)));
    }
    if (opts.prompt) {
      return tl::make_unexpected(usage("media new takes a single quoted prompt; did you forget quotes?"));
    }
    opts.prompt = arg;
  }
  return opts;
}

}  // namespace oru
