#pragma once
// Options of `media new` and their parser.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli.hpp"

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
};

// Left to right; the earliest offending argument decides the usage failure.
Result<NewOpts> parse_new_opts(std::span<const std::string> args);

}  // namespace oru
