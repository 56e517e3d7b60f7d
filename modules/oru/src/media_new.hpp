#pragma once
// Options of `media new`, their parser and the kinds of media it makes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <zelto_core/media/router.hpp>

#include "fail.hpp"

namespace oru {

struct NewOpts {
  std::optional<std::string> prompt;
  std::optional<std::string> kind;
  std::optional<std::string> model;
  std::optional<std::string> voice;
  std::optional<std::string> aspect;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::string> format;
  std::optional<std::string> background;
  std::optional<std::string> style;
  std::optional<std::int32_t> duration;
  std::optional<std::int32_t> count;
  std::optional<std::string> out;      // the file the medium is saved as
  std::optional<std::string> out_dir;  // the folder the media go to
  bool json = false;
  std::optional<std::string> preview;          // the --preview word, checked
  std::optional<std::string> idempotency_key;  // the job's name; absent: a fresh key
  bool operator==(const NewOpts&) const = default;
};

// Left to right; the earliest offending argument decides the usage failure.
Result<NewOpts> parse_new_opts(std::span<const std::string> args);

// The image format that an --out file's extension names, as --format spells
// it ("fox.JPG" names "jpeg"); empty for any other extension or none.
std::string_view out_image_format(std::string_view file);

// The format an image request asks for: --format's, else the one --out's
// extension names, else png for a transparent background; empty for the gateway's.
std::string_view asked_image_format(const NewOpts& opts);

// A usage failure when --out's extension names an image format that --format
// or a transparent background (png only) contradicts.
Result<void> check_out_format(const NewOpts& opts);

// One kind of media that is saved, written once: the word that begins its
// saved files' names and is their kind attribute (and gallery --kind's value),
// what the progress line says is being made, the model asked for when none is
// named, and for the kinds media new makes their rule in the route table (the
// word, aliases, providers and the backend, by which the module picks the
// request). An edited image is a kind of its own, without a rule.
struct MediaKind {
  std::string_view word;
  std::string_view subject;
  std::string_view default_model;
  const zelto_core::media::router::NewRule* rule = nullptr;
};

namespace kinds_detail {

namespace router = zelto_core::media::router;

consteval const router::NewRule* rule_of(std::string_view kind) {
  for (const router::NewRule& rule : router::NEW_RULES) {
    if (rule.kind == kind) {
      return &rule;
    }
  }
  throw "no route rule for this kind";
}

// A kind media new makes: its word is its rule's.
consteval MediaKind made(std::string_view kind, std::string_view default_model) {
  const router::NewRule* rule = rule_of(kind);
  return MediaKind{rule->kind, rule->kind, default_model, rule};
}

}  // namespace kinds_detail

// The kinds media new makes, in the route table's order.
inline constexpr std::array<MediaKind, 4> NEW_KINDS{{
    kinds_detail::made("image", "grok-imagine-image"),
    kinds_detail::made("video", "grok-imagine-video"),
    kinds_detail::made("music", "lyria"),
    kinds_detail::made("speech", "grok-3-tts"),
}};

// What media edit saves.
inline constexpr MediaKind EDIT_KIND{"edit", "edit", "gpt-image-1"};

// Text built at compile time from the rows, for the option tables' help.
template <std::size_t N>
struct RowText {
  char data[N]{};
  std::size_t size = 0;

  constexpr RowText& add(std::string_view text) {
    for (const char c : text) {
      data[size++] = c;  // past N does not compile
    }
    return *this;
  }
  constexpr std::string_view view() const { return {data, size}; }
};

// Every kind that media are saved as: media new's, then edits.
inline constexpr auto SAVED_KINDS = [] {
  std::array<const MediaKind*, NEW_KINDS.size() + 1> rows{};
  for (std::size_t i = 0; i < NEW_KINDS.size(); ++i) {
    rows[i] = &NEW_KINDS[i];
  }
  rows.back() = &EDIT_KIND;
  return rows;
}();

// `field` of each of `rows` as a list, "a, b, c or d".
template <std::size_t N>
consteval RowText<N> listed(std::span<const MediaKind* const> rows, std::string_view MediaKind::*field) {
  RowText<N> text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    text.add(i == 0 ? "" : i + 1 == rows.size() ? " or " : ", ").add(rows[i]->*field);
  }
  return text;
}

inline constexpr std::span<const MediaKind* const> MADE = std::span(SAVED_KINDS).first(NEW_KINDS.size());

// "image, video, music or speech".
inline constexpr auto MADE_KIND_WORDS = listed<64>(MADE, &MediaKind::word);
// "image, video, music, speech or edit".
inline constexpr auto SAVED_KIND_WORDS = listed<64>(SAVED_KINDS, &MediaKind::word);
// "grok-imagine-image, grok-imagine-video, lyria or grok-3-tts, by kind".
inline constexpr auto MADE_KIND_MODELS = listed<128>(MADE, &MediaKind::default_model).add(", by kind");

// Every kind media new makes, in the route table's order.
std::span<const MediaKind> media_kinds();

// The kind media new makes that is called `name`; null for an unknown one.
const MediaKind* find_media_kind(std::string_view name);

// The kind media new makes that `word` names as a command of its own: its
// name or an alias ("tts"); null for any other word.
const MediaKind* find_kind_word(std::string_view word);

// The kind that files saved as `word` are of; null for any other word.
const MediaKind* find_saved_kind(std::string_view word);

// "speech" for "tts", the word itself otherwise.
std::string alias_kind(std::string_view word);

// Whether `word` is a command that stands for media new of its kind ("tts" included).
bool is_kind_alias(std::string_view word);

// The usage failure for an unknown kind, naming the kinds there are.
Fail unknown_media_kind(std::string_view kind);

}  // namespace oru
