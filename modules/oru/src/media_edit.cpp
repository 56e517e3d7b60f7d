#include "media_edit.hpp"

#include <fmt/format.h>

#include "commands.hpp"
#include "gateway_call.hpp"

namespace oru {

Result<EditOpts> parse_edit_opts(std::span<const std::string> args) {
  EditOpts opts;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    if (arg == "--json") {
      opts.json = true;
    } else if (arg == "--model" || arg == "-m") {
      auto value = next(cursor, "--model");
      if (!value) {
        return tl::make_unexpected(value.error());
      }
      opts.model = std::move(*value);
    } else if (arg.starts_with("--")) {
      return tl::make_unexpected(usage(fmt::format("unknown flag '{}'. media edit accepts --model, --json", arg)));
    } else if (!opts.file) {
      opts.file = arg;
    } else if (!opts.instruction) {
      opts.instruction = arg;
    } else {
      return tl::make_unexpected(usage("media edit takes <file> and one quoted instruction"));
    }
  }
  return opts;
}

// Arguments only; the file is the gateway module's.
asio::awaitable<Outcome> media_edit(Args args) {
  auto opts = parse_edit_opts(args);
  if (!opts) {
    co_return tl::make_unexpected(opts.error());
  }
  if (!opts->file) {
    co_return tl::make_unexpected(usage("media edit needs a file: media edit shot.png \"…\""));
  }
  if (!opts->instruction) {
    co_return tl::make_unexpected(usage("media edit needs an instruction (quoted)"));
  }
  GatewayCall call{media_command_line("edit", args), std::move(*opts)};
  co_return co_await perform(std::move(call));
}

}  // namespace oru
