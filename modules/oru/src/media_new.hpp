#pragma once
// Options of `media new`, their parser and the kinds of media it makes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
  bool json = false;
  bool operator==(const NewOpts&) const = default;
};

// Left to right; the earliest offending argument decides the usage failure.
Result<NewOpts> parse_new_opts(std::span<const std::string> args);

struct MediaKind {
  std::string_view name;  // also the prefix of the saved files
  std::string_view default_model;
};

// The kind called `name`; null for an unknown one.
const MediaKind* find_media_kind(std::string_view name);

// The usage failure for an unknown kind, naming the kinds there are.
Fail unknown_media_kind(std::string_view kind);

}  // namespace oru
