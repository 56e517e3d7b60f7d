// `media new`: one request for the kind asked for, then its media saved.
#include <fmt/format.h>

#include "remote/answers.hpp"

namespace oru {

namespace {

using keltram_sdk::Client;
namespace router = zelto_core::media::router;

SaveAsked asked_of(const MediaKind& kind, const NewOpts& opts) {
  return {.saved_kind = kind.word,
          .prompt = *opts.prompt,
          .job = opts.idempotency_key ? std::string_view(*opts.idempotency_key) : std::string_view(),
          .destination = {opts.out, opts.out_dir},
          .json = opts.json,
          .preview = opts.preview};
}

asio::awaitable<Outcome> make_image(const Client& client, const MediaKind& kind, const NewOpts& opts,
                                    std::string model) {
  keltram_sdk::ImageRequest request;
  request.model = std::move(model);
  request.prompt = *opts.prompt;
  request.count = opts.count;
  request.size = opts.size;
  request.aspect_ratio = opts.aspect;
  request.quality = opts.quality;
  if (const std::string_view format = asked_image_format(opts); !format.empty()) {
    request.output_format = std::string(format);
  }
  request.style = opts.style;
  request.background = opts.background;
  co_return co_await send_and_save(client, &Client::generate_image, std::move(request), asked_of(kind, opts));
}

asio::awaitable<Outcome> make_video(const Client& client, const MediaKind& kind, const NewOpts& opts,
                                    std::string model) {
  keltram_sdk::VideoRequest request;
  request.model = std::move(model);
  request.prompt = *opts.prompt;
  request.duration_seconds = opts.duration;
  request.aspect_ratio = opts.aspect;
  co_return co_await send_and_save(client, &Client::generate_video, std::move(request), asked_of(kind, opts));
}

asio::awaitable<Outcome> make_music(const Client& client, const MediaKind& kind, const NewOpts& opts,
                                    std::string model) {
  keltram_sdk::MusicRequest request;
  request.model = std::move(model);
  request.prompt = *opts.prompt;
  request.duration_seconds = opts.duration;
  co_return co_await send_and_save(client, &Client::generate_music, std::move(request), asked_of(kind, opts));
}

asio::awaitable<Outcome> make_speech(const Client& client, const MediaKind& kind, const NewOpts& opts,
                                     std::string model) {
  keltram_sdk::TextToSpeechRequest request;
  request.model = std::move(model);
  request.text = *opts.prompt;
  request.voice = opts.voice;
  co_return co_await send_and_save(client, &Client::text_to_speech, std::move(request), asked_of(kind, opts));
}

// Kept apart from make_media: with it inlined there, g++ 12 takes Asio's frame
// allocator for a mismatched new/delete pair (-Wmismatched-new-delete, GCC bug 109224).
asio::awaitable<Outcome> make_of_kind(const Client& client, const MediaKind& kind, const NewOpts& opts,
                                      std::string model) {
  // Every backend media new makes is a case: one added to the route table
  // without its request does not compile. A kind of media new has a rule.
  switch (kind.rule->backend) {
    case router::Backend::ImageGenerate:
      co_return co_await make_image(client, kind, opts, std::move(model));
    case router::Backend::VideoGenerate:
      co_return co_await make_video(client, kind, opts, std::move(model));
    case router::Backend::MusicGenerate:
      co_return co_await make_music(client, kind, opts, std::move(model));
    case router::Backend::SpeechGenerate:
      co_return co_await make_speech(client, kind, opts, std::move(model));
    case router::Backend::ImageEdit:
    case router::Backend::VideoPipeline:
    case router::Backend::AudioFx:
      break;  // edits: no kind of media new routes there
  }
  co_return tl::make_unexpected(runtime(fmt::format("media new cannot make {}", kind.word)));
}

}  // namespace

asio::awaitable<Outcome> make_media(MakeMedia command) {
  const MediaKind& kind = command.kind;
  const NewOpts& opts = command.opts;
  std::string model = opts.model ? *opts.model : std::string(kind.default_model);
  // The answer waits beside where its media go, never in memory.
  auto client = build_client(kind.subject, spool_folder({opts.out, opts.out_dir}));
  if (!client) {
    co_return tl::make_unexpected(client.error());
  }
  // Nothing is paid for that could not be saved.
  if (auto writable = check_writable({opts.out, opts.out_dir}); !writable) {
    co_return tl::make_unexpected(writable.error());
  }
  co_return co_await make_of_kind(*client, kind, opts, std::move(model));
}

asio::awaitable<Outcome> refuse_unknown_kind(MakeUnknownKind command) {
  // The credentials are sought first, so that missing ones are what is reported.
  auto client = build_client(command.kind);
  if (!client) {
    co_return tl::make_unexpected(client.error());
  }
  co_return tl::make_unexpected(unknown_media_kind(command.kind));
}

}  // namespace oru
