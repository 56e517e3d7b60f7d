#include "media_new.hpp"

#include <array>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>

#include "commands.hpp"
#include "gateway_call.hpp"

namespace oru {

namespace {

constexpr std::array<MediaKind, 4> KINDS{{
    {"image", "grok-imagine-image"},
    {"video", "grok-imagine-video"},
    {"music", "lyria"},
    {"speech", "grok-3-tts"},
}};

}  // namespace

const MediaKind* find_media_kind(std::string_view name) {
  for (const MediaKind& kind : KINDS) {
    if (kind.name == name) {
      return &kind;
    }
  }
  return nullptr;
}

Fail unknown_media_kind(std::string_view kind) {
  return usage(fmt::format("unknown kind '{}'. {}", kind, zelto_core::media::router::supported_kinds()));
}

// Arguments only; with --model an unknown kind waits for the credentials (the gateway module's).
asio::awaitable<Outcome> media_new(Args args) {
  auto opts = parse_new_opts(args);
  if (!opts) {
    co_return tl::make_unexpected(opts.error());
  }
  if (!opts->prompt) {
    co_return tl::make_unexpected(usage("media new needs a prompt: media new \"a duck\" --kind image"));
  }
  if (!opts->kind) {
    co_return tl::make_unexpected(
        usage(fmt::format("media new needs --kind. {}", zelto_core::media::router::supported_kinds())));
  }
  if (!find_media_kind(*opts->kind) && !opts->model) {
    co_return tl::make_unexpected(unknown_media_kind(*opts->kind));
  }
  GatewayCall call{media_command_line("new", args), std::move(*opts)};
  co_return co_await perform(std::move(call));
}

}  // namespace oru
