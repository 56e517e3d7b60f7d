#pragma once
// The one path from a media request to its saved files, taken by media new
// and media edit alike: the request sent, then the answer's media saved
// (save_answer) before the answer goes.
#include <string>
#include <vector>

#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/video.hpp>

#include "remote/access.hpp"
#include "remote/sends.hpp"
#include "store.hpp"

namespace oru {

// The media of an answer, as items that point into it.
std::vector<MediaItem> media_items(const keltram_sdk::ImageResponse& answer);
std::vector<MediaItem> media_items(const keltram_sdk::VideoResponse& answer);
std::vector<MediaItem> media_items(const keltram_sdk::MusicResponse& answer);
std::vector<MediaItem> media_items(const keltram_sdk::TextToSpeechResponse& answer);

// Saves the media of `answer`, which owns the bytes the items point into.
// (A function of its own: inline in the coroutine below, g++ 12 warns of a
// mismatched delete of the coroutine frame, GCC bug 109224.)
template <class Response>
Outcome save_response(const Response& answer, const SaveAsked& asked, std::string_view idempotency_key) {
  return save_answer(asked, media_items(answer), answer.model, answer.request_id, idempotency_key);
}

// Sends `request` by `operation` and saves what comes back against `asked`,
// whose model and count are the request's.
template <class Request, class Response>
asio::awaitable<Outcome> send_and_save(const keltram_sdk::Client& client,
                                       asio::awaitable<keltram_sdk::Result<Response>> (keltram_sdk::Client::*operation)(
                                           Request, keltram_sdk::IdempotencyKey) const,
                                       Request request, SaveAsked asked) {
  if constexpr (requires { request.count; }) {
    asked.count = request.count;
  }
  const std::string model = request.model;  // the request is given up when sent
  asked.model = model;
  const keltram_sdk::IdempotencyKey key =
      asked.job.empty() ? keltram_sdk::IdempotencyKey() : keltram_sdk::IdempotencyKey(std::string(asked.job));
  const auto answer = co_await (client.*operation)(std::move(request), key);
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  // Only a named job's key is kept: a fresh one names nothing that could be asked again.
  co_return save_response(*answer, asked, asked.job.empty() ? std::string_view() : std::string_view(key.sent()));
}

}  // namespace oru
