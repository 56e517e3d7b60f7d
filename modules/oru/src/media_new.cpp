#include "media_new.hpp"

#include <array>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>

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

}  // namespace oru
