#pragma once
// Options of `media new`, their parser and the kinds of media it makes.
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
  std::optional<std::string> preview;  // the --preview word, checked
  bool operator==(const NewOpts&) const = default;
};

// Left to right; the earliest offending argument decides the usage failure.
Result<NewOpts> parse_new_opts(std::span<const std::string> args);

// One kind of media, written once: its rule in the route table (the word,
// which also begins the saved files' names and the progress line, its
// aliases, its providers and the backend, by which the module picks the
// request) and the model asked for when none is named.
struct MediaKind {
  const zelto_core::media::router::NewRule* rule;
  std::string_view default_model;
  std::string_view name() const { return rule->kind; }
};

// Every kind, in the route table's order.
std::span<const MediaKind> media_kinds();

// The kind called `name`; null for an unknown one.
const MediaKind* find_media_kind(std::string_view name);

// The kind that `word` names as a command of its own: its name or an alias
// ("tts"); null for any other word.
const MediaKind* find_kind_word(std::string_view word);

// The usage failure for an unknown kind, naming the kinds there are.
Fail unknown_media_kind(std::string_view kind);

}  // namespace oru
