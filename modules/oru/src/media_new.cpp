#include "media_new.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>

namespace oru {

namespace {

namespace router = zelto_core::media::router;

consteval bool every_rule_has_a_kind() {
  for (const router::NewRule& rule : router::NEW_RULES) {
    if (std::find_if(NEW_KINDS.begin(), NEW_KINDS.end(), [&](const MediaKind& k) { return k.rule == &rule; }) ==
        NEW_KINDS.end()) {
      return false;
    }
  }
  return true;
}
static_assert(every_rule_has_a_kind(), "a kind of the route table has no row");

}  // namespace

std::span<const MediaKind> media_kinds() { return NEW_KINDS; }

const MediaKind* find_media_kind(std::string_view name) {
  for (const MediaKind& kind : NEW_KINDS) {
    if (kind.word == name) {
      return &kind;
    }
  }
  return nullptr;
}

const MediaKind* find_kind_word(std::string_view word) {
  for (const MediaKind& kind : NEW_KINDS) {
    const auto& aliases = kind.rule->aliases;
    if (kind.word == word || std::find(aliases.begin(), aliases.end(), word) != aliases.end()) {
      return &kind;
    }
  }
  return nullptr;
}

const MediaKind* find_saved_kind(std::string_view word) {
  for (const MediaKind* kind : SAVED_KINDS) {
    if (kind->word == word) {
      return kind;
    }
  }
  return nullptr;
}

std::string alias_kind(std::string_view word) {
  const MediaKind* kind = find_kind_word(word);
  return std::string(kind != nullptr ? kind->word : word);
}

bool is_kind_alias(std::string_view word) { return find_kind_word(word) != nullptr; }

Fail unknown_media_kind(std::string_view kind) {
  return usage(fmt::format("unknown kind '{}'. {}", kind, zelto_core::media::router::supported_kinds()));
}

}  // namespace oru
