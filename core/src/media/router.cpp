#include <zelto_core/media/router.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelto_core::media::router {

namespace {

std::vector<std::string> copy_all(std::span<const std::string_view> texts) {
  return {texts.begin(), texts.end()};
}

std::string exts_of(Backend backend) {
  std::string out;
  for (const EditRule& rule : EDIT_RULES) {
    if (rule.backend != backend) {
      continue;
    }
    if (!out.empty()) {
      out += ' ';
    }
    out += '.';
    out += rule.ext;
  }
  return out;
}

}  // namespace

std::string_view to_string(Backend backend) {
  switch (backend) {
    case Backend::ImageEdit:
      return "image.edit";
    case Backend::VideoPipeline:
      return "video.pipeline";
    case Backend::AudioFx:
      return "audio.fx";
    case Backend::ImageGenerate:
      return "image.generate";
    case Backend::VideoGenerate:
      return "video.generate";
    case Backend::MusicGenerate:
      return "music.generate";
    case Backend::SpeechGenerate:
      return "speech.generate";
  }
  return "";
}

std::vector<RouteEntry> routes() {
  std::vector<RouteEntry> out;
  out.reserve(EDIT_RULES.size() + NEW_RULES.size() + 1);
  for (const EditRule& rule : EDIT_RULES) {
    out.push_back(RouteEntry{.key = fmt::format(".{}", rule.ext),
                             .options = copy_all(rule.mimes),
                             .backend = std::string(to_string(rule.backend)),
                             .default_provider = std::nullopt,
                             .op = RouteOp::Edit});
  }
  for (const NewRule& rule : NEW_RULES) {
    auto add = [&](std::string_view key) {
      out.push_back(RouteEntry{.key = std::string(key),
                               .options = copy_all(rule.providers),
                               .backend = std::string(to_string(rule.backend)),
                               .default_provider = std::string(rule.providers.front()),
                               .op = RouteOp::New});
    };
    add(rule.kind);
    for (std::string_view alias : rule.aliases) {
      add(alias);
    }
  }
  return out;
}

std::string render_routes() {
  std::string out;
  for (const RouteEntry& entry : routes()) {
    if (!out.empty()) {
      out += '\n';
    }
    // Keys are ASCII, so padding by bytes pads by characters.
    if (entry.op == RouteOp::Edit) {
      out += fmt::format("edit {:<6} ({}) -> {}", entry.key, fmt::join(entry.options, ", "),
                         entry.backend);
    } else {
      out += fmt::format("new  {:<6} providers: {} (default {}) -> {}", entry.key,
                         fmt::join(entry.options, "|"), entry.default_provider.value_or(""),
                         entry.backend);
    }
  }
  return out;
}

std::string supported_kinds() {
  std::vector<std::string_view> kinds;
  std::vector<std::string> aliases;
  for (const NewRule& rule : NEW_RULES) {
    kinds.push_back(rule.kind);
    for (std::string_view alias : rule.aliases) {
      aliases.push_back(fmt::format("{}->{}", alias, rule.kind));
    }
  }
  std::string out = fmt::format("{}", fmt::join(kinds, "|"));
  if (!aliases.empty()) {
    out += fmt::format(" (alias: {})", fmt::join(aliases, ", "));
  }
  return out;
}

std::string supported_edit_types() {
  return fmt::format("images: {} | video: {} | audio: {}", exts_of(Backend::ImageEdit),
                     exts_of(Backend::VideoPipeline), exts_of(Backend::AudioFx));
}

}  // namespace zelto_core::media::router
