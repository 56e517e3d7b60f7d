/*
 * Looks up media kinds by word and settles which image format a request asks for. Kind lookups
 * walk the constexpr rows of NEW_KINDS or SAVED_KINDS, so the pointers they return stay valid for
 * the whole run. The format functions share one extension lookup: asked_image_format picks a
 * format by precedence, while check_out_format turns contradictory options into a usage failure.
 */
#include "media_new.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>
#include <zelto_util/ascii.hpp>

#include "options.hpp"

namespace oru {

namespace {

namespace router = zelto_core::media::router;

// The extensions of an --out file that ask for an image format, and the word
// --format takes for it.
constexpr std::pair<std::string_view, std::string_view> OUT_IMAGE_FORMATS[] = {
    {"png", "png"}, {"jpg", "jpeg"}, {"jpeg", "jpeg"}, {"webp", "webp"}};

consteval bool every_rule_has_a_kind() {
  for (const router::NewRule& rule : router::NEW_RULES) {
    // Compares addresses, not words: a row matches only if it points at this very element of
    // NEW_RULES, so both loops must go by reference.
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
    // Aliases count here, unlike in find_media_kind, which takes the kind's own word only.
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

std::string_view out_image_format(std::string_view file) {
  const std::size_t dot = file.rfind('.');
  // A slash after the last dot means the dot belongs to a folder: "out.d/fox" has no extension.
  if (dot == std::string_view::npos || file.find('/', dot) != std::string_view::npos) {
    return {};
  }
  const std::string_view ext = file.substr(dot + 1);
  for (const auto& [spelling, format] : OUT_IMAGE_FORMATS) {
    if (zelto_util::ascii::iequals(ext, spelling)) {
      return format;
    }
  }
  return {};
}

// The result may view the text of opts.format, so it must not outlive opts.
std::string_view asked_image_format(const NewOpts& opts) {
  if (opts.format) {
    return *opts.format;
  }
  if (const std::string_view named = opts.out ? out_image_format(*opts.out) : std::string_view(); !named.empty()) {
    return named;
  }
  return opts.background == "transparent" ? "png" : "";  // only png carries the alpha cutout
}

Result<void> check_out_format(const NewOpts& opts) {
  const std::string_view named = opts.out ? out_image_format(*opts.out) : std::string_view();
  if (named.empty()) {
    return {};
  }
  // Passing the --format word through the same lookup makes "jpg" and "jpeg" agree with fox.jpg;
  // an unlisted word gives empty, which differs from `named` and fails too.
  if (opts.format && out_image_format("." + *opts.format) != named) {
    return tl::make_unexpected(
        usage(fmt::format("{} {} names a {} file, and {} {} asks for another format; make them agree", OUT_FILE.flag,
                          *opts.out, named, NEW_FORMAT.flag, *opts.format)));
  }
  // Without this, fox.jpg with a transparent background would be requested as jpeg, since the
  // extension outranks the background in asked_image_format.
  if (!opts.format && opts.background == "transparent" && named != "png") {
    return tl::make_unexpected(
        usage(fmt::format("{} {} names a {} file, and a transparent background needs png; name the file .png",
                          OUT_FILE.flag, *opts.out, named)));
  }
  return {};
}

}  // namespace oru
