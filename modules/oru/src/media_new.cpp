#include "media_new.hpp"

#include <array>

#include <fmt/format.h>
#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/video.hpp>
#include <zelto_core/media/router.hpp>

#include "access.hpp"
#include "commands.hpp"
#include "store.hpp"

namespace oru {

namespace {

using keltram_sdk::Client;

// The response record owns the bytes the items point into, so saving happens before it goes.
Outcome save_and_report(std::string_view prefix, std::span<const MediaItem> items, bool json) {
  auto saved = save_all(prefix, items);
  if (!saved) {
    return tl::make_unexpected(saved.error());
  }
  report_saved(*saved, json);
  return Outcome{};
}

asio::awaitable<Outcome> make_image(const Client& gateway, const NewOpts& opts, std::string model) {
  keltram_sdk::ImageRequest request;
  request.model = std::move(model);
  request.prompt = *opts.prompt;
  request.count = opts.count;
  request.size = opts.size;
  request.aspect_ratio = opts.aspect;
  request.quality = opts.quality;
  if (opts.format) {
    request.output_format = opts.format;
  } else if (opts.background == "transparent") {
    request.output_format = "png";  // only png carries the alpha cutout
  }
  request.style = opts.style;
  request.background = opts.background;
  auto answer = co_await gateway.generate_image(request);
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  std::vector<MediaItem> items;
  for (const auto& image : answer->images) {
    items.push_back({image.base64, image.format});
  }
  co_return save_and_report("image", items, opts.json);
}

asio::awaitable<Outcome> make_video(const Client& gateway, const NewOpts& opts, std::string model) {
  keltram_sdk::VideoRequest request;
  request.model = std::move(model);
  request.prompt = *opts.prompt;
  request.duration_seconds = opts.duration;
  request.aspect_ratio = opts.aspect;
  auto answer = co_await gateway.generate_video(request);
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  std::vector<MediaItem> items;
  for (const auto& video : answer->videos) {
    items.push_back({video.base64, video.format});
  }
  co_return save_and_report("video", items, opts.json);
}

asio::awaitable<Outcome> make_music(const Client& gateway, const NewOpts& opts, std::string model) {
  keltram_sdk::MusicRequest request;
  request.model = std::move(model);
  request.prompt = *opts.prompt;
  request.duration_seconds = opts.duration;
  auto answer = co_await gateway.generate_music(request);
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  std::vector<MediaItem> items;
  for (const auto& clip : answer->audio_clips) {
    items.push_back({clip.base64, clip.format});
  }
  co_return save_and_report("music", items, opts.json);
}

asio::awaitable<Outcome> make_speech(const Client& gateway, const NewOpts& opts, std::string model) {
  keltram_sdk::TextToSpeechRequest request;
  request.model = std::move(model);
  request.text = *opts.prompt;
  request.voice = opts.voice;
  auto answer = co_await gateway.text_to_speech(request);
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  const MediaItem item{answer->audio_base64, answer->format};
  co_return save_and_report("speech", std::span(&item, 1), opts.json);
}

struct Kind {
  std::string_view name;  // also the prefix of the saved files
  std::string_view default_model;
  asio::awaitable<Outcome> (*make)(const Client&, const NewOpts&, std::string model);
};

constexpr std::array<Kind, 4> KINDS{{
    {"image", "grok-imagine-image", make_image},
    {"video", "grok-imagine-video", make_video},
    {"music", "lyria", make_music},
    {"speech", "grok-3-tts", make_speech},
}};

const Kind* find_kind(std::string_view name) {
  for (const Kind& kind : KINDS) {
    if (kind.name == name) {
      return &kind;
    }
  }
  return nullptr;
}

Fail unknown_kind(std::string_view kind) {
  return usage(fmt::format("unknown kind '{}'. {}", kind, zelto_core::media::router::supported_kinds()));
}

}  // namespace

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
  const Kind* kind = find_kind(*opts->kind);
  if (!kind && !opts->model) {
    co_return tl::make_unexpected(unknown_kind(*opts->kind));
  }
  std::string model = opts->model ? *opts->model : std::string(kind->default_model);
  auto gateway = client();
  if (!gateway) {
    co_return tl::make_unexpected(gateway.error());
  }
  // With --model an unknown kind is found only now, so missing credentials are reported first.
  if (!kind) {
    co_return tl::make_unexpected(unknown_kind(*opts->kind));
  }
  co_return co_await kind->make(*gateway, *opts, std::move(model));
}

}  // namespace oru
