#include "media_new.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>

namespace oru {

namespace {

namespace router = zelto_core::media::router;

consteval const router::NewRule* rule_of(std::string_view kind) {
  for (const router::NewRule& rule : router::NEW_RULES) {
    if (rule.kind == kind) {
      return &rule;
    }
  }
  throw "no route rule for this kind";
}

constexpr std::array<MediaKind, 4> KINDS{{
    {rule_of("image"), "grok-imagine-image"},
    {rule_of("video"), "grok-imagine-video"},
    {rule_of("music"), "lyria"},
    {rule_of("speech"), "grok-3-tts"},
}};

consteval bool every_rule_has_a_kind() {
  for (const router::NewRule& rule : router::NEW_RULES) {
    if (std::find_if(KINDS.begin(), KINDS.end(), [&](const MediaKind& k) { return k.rule == &rule; }) == KINDS.end()) {
      return false;
    }
  }
  return true;
}
static_assert(every_rule_has_a_kind(), "a kind of the route table has no default model");

}  // namespace

std::span<const MediaKind> media_kinds() { return KINDS; }

const MediaKind* find_media_kind(std::string_view name) {
  for (const MediaKind& kind : KINDS) {
    if (kind.name() == name) {
      return &kind;
    }
  }
  return nullptr;
}

const MediaKind* find_kind_word(std::string_view word) {
  for (const MediaKind& kind : KINDS) {
    const auto& aliases = kind.rule->aliases;
    if (kind.name() == word || std::find(aliases.begin(), aliases.end(), word) != aliases.end()) {
      return &kind;
    }
  }
  return nullptr;
}

Fail unknown_media_kind(std::string_view kind) {
  return usage(fmt::format("unknown kind '{}'. {}", kind, zelto_core::media::router::supported_kinds()));
}

}  // namespace oru
