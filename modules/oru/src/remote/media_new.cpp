// `media new`: one request for the kind asked for, then its media saved.
#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/video.hpp>

#include "remote/access.hpp"
#include "remote/sends.hpp"
#include "preview.hpp"
#include "store.hpp"

namespace oru {

namespace {

using keltram_sdk::Client;
namespace router = zelto_core::media::router;

Destination destination_of(const NewOpts& opts) { return {opts.out, opts.out_dir}; }

// Saves the media of one answer; the answer owns the bytes the items point into.
template <class Response>
Outcome save_answer(const Response& answer, std::vector<MediaItem> (*items_of)(const Response&),
                    std::optional<std::int64_t> asked, std::string_view asked_model, const NewOpts& opts) {
  const std::vector<MediaItem> items = items_of(answer);
  if (auto counted = check_media_count(items.size(), asked); !counted) {
    return tl::make_unexpected(counted.error());
  }
  const Provenance provenance{
      .prompt = *opts.prompt,
      .kind = *opts.kind,
      .model = answer.model.empty() ? asked_model : std::string_view(answer.model),
      .request_id = answer.request_id,
  };
  auto saved = save_all(*opts.kind, items, provenance, destination_of(opts));
  if (!saved) {
    return tl::make_unexpected(saved.error());
  }
  report_with_previews(*saved, {.asked = opts.preview, .json = opts.json});
  return Outcome{};
}

// Sends one request and saves what comes back, before the answer goes.
// (Saving is a function of its own: with it inline, g++ 12 warns of a
// mismatched delete of the coroutine frame, GCC bug 109224.)
template <class Request, class Response>
asio::awaitable<Outcome> send_and_save(const Client& client,
                                       asio::awaitable<keltram_sdk::Result<Response>> (Client::*operation)(Request)
                                           const,
                                       Request request, const NewOpts& opts,
                                       std::vector<MediaItem> (*items_of)(const Response&)) {
  std::optional<std::int64_t> asked;
  if constexpr (requires { request.count; }) {
    asked = request.count;
  }
  const std::string asked_model = request.model;
  const auto answer = co_await (client.*operation)(std::move(request));
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  co_return save_answer(*answer, items_of, asked, asked_model, opts);
}

template <class List>
std::vector<MediaItem> items_in(const List& list) {
  std::vector<MediaItem> items;
  items.reserve(list.size());
  for (const auto& item : list) {
    items.push_back({item.base64, item.format});
  }
  return items;
}

std::vector<MediaItem> image_items(const keltram_sdk::ImageResponse& r) { return items_in(r.images); }
std::vector<MediaItem> video_items(const keltram_sdk::VideoResponse& r) { return items_in(r.videos); }
std::vector<MediaItem> music_items(const keltram_sdk::MusicResponse& r) { return items_in(r.audio_clips); }
std::vector<MediaItem> speech_items(const keltram_sdk::TextToSpeechResponse& r) { return {{r.audio_base64, r.format}}; }

asio::awaitable<Outcome> make_image(const Client& client, const NewOpts& opts, std::string model) {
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
  co_return co_await send_and_save(client, &Client::generate_image, std::move(request), opts, image_items);
}

asio::awaitable<Outcome> make_video(const Client& client, const NewOpts& opts, std::string model) {
  keltram_sdk::VideoRequest request;
  request.model = std::move(model);
  request.prompt = *opts.prompt;
  request.duration_seconds = opts.duration;
  request.aspect_ratio = opts.aspect;
  co_return co_await send_and_save(client, &Client::generate_video, std::move(request), opts, video_items);
}

asio::awaitable<Outcome> make_music(const Client& client, const NewOpts& opts, std::string model) {
  keltram_sdk::MusicRequest request;
  request.model = std::move(model);
  request.prompt = *opts.prompt;
  request.duration_seconds = opts.duration;
  co_return co_await send_and_save(client, &Client::generate_music, std::move(request), opts, music_items);
}

asio::awaitable<Outcome> make_speech(const Client& client, const NewOpts& opts, std::string model) {
  keltram_sdk::TextToSpeechRequest request;
  request.model = std::move(model);
  request.text = *opts.prompt;
  request.voice = opts.voice;
  co_return co_await send_and_save(client, &Client::text_to_speech, std::move(request), opts, speech_items);
}

// Kept apart from make_media: with it inlined there, g++ 12 takes Asio's frame
// allocator for a mismatched new/delete pair (-Wmismatched-new-delete, GCC bug 109224).
asio::awaitable<Outcome> make_of_kind(const Client& client, const MediaKind& kind, const NewOpts& opts,
                                      std::string model) {
  // Every backend is named: one added to the route table without its request does not compile.
  switch (kind.rule->backend) {
    case router::Backend::ImageGenerate:
      co_return co_await make_image(client, opts, std::move(model));
    case router::Backend::VideoGenerate:
      co_return co_await make_video(client, opts, std::move(model));
    case router::Backend::MusicGenerate:
      co_return co_await make_music(client, opts, std::move(model));
    case router::Backend::SpeechGenerate:
      co_return co_await make_speech(client, opts, std::move(model));
    case router::Backend::ImageEdit:
    case router::Backend::VideoPipeline:
    case router::Backend::AudioFx:
      break;  // edits, which media new never makes
  }
  co_return tl::make_unexpected(unknown_media_kind(*opts.kind));
}

}  // namespace

asio::awaitable<Outcome> make_media(NewOpts opts) {
  const MediaKind* kind = find_media_kind(*opts.kind);
  std::string model = opts.model ? *opts.model : std::string(kind->default_model);
  auto client = build_client(*opts.kind);
  if (!client) {
    co_return tl::make_unexpected(client.error());
  }
  // With --model an unknown kind is found only now, so missing credentials are reported first.
  if (!kind) {
    co_return tl::make_unexpected(unknown_media_kind(*opts.kind));
  }
  // Nothing is paid for that could not be saved.
  if (auto writable = check_writable(destination_of(opts)); !writable) {
    co_return tl::make_unexpected(writable.error());
  }
  co_return co_await make_of_kind(*client, *kind, opts, std::move(model));
}

}  // namespace oru
