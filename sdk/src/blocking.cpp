/*
 * Blocks the calling thread until a client's coroutine call has ended: each function starts the
 * matching call without a key and hands it to run(), which waits through retries and their pauses
 * too.
 */
#include <keltram_sdk/blocking.hpp>

#include <exception>
#include <optional>

#include <boost/asio/io_context.hpp>

namespace keltram_sdk::blocking {

namespace {

template <class T>
Result<T> run(asio::awaitable<Result<T>> operation) {
  asio::io_context io;
  std::optional<Result<T>> result;
  std::exception_ptr failure;
  // The handler writes to locals by reference, which holds because io.run() below returns only
  // once the operation has ended and this has run.
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr thrown, Result<T> value) {
    failure = thrown;
    result.emplace(std::move(value));
  });
  io.run();
  // Only memory exhaustion throws inside an operation: it goes on as it would from the coroutine form.
  if (failure) {
    // Must come before the result is used: after a throw, asio passes a default-made value, not an
    // answer.
    std::rethrow_exception(failure);
  }
  return std::move(*result);
}

}  // namespace

Result<ChatResponse> chat(const Client& client, ChatRequest request) { return run(client.chat(std::move(request))); }

Result<ImageResponse> generate_image(const Client& client, ImageRequest request) {
  return run(client.generate_image(std::move(request)));
}

Result<ImageResponse> edit_image(const Client& client, ImageEditRequest request) {
  return run(client.edit_image(std::move(request)));
}

Result<VideoResponse> generate_video(const Client& client, VideoRequest request) {
  return run(client.generate_video(std::move(request)));
}

Result<MusicResponse> generate_music(const Client& client, MusicRequest request) {
  return run(client.generate_music(std::move(request)));
}

Result<TextToSpeechResponse> text_to_speech(const Client& client, TextToSpeechRequest request) {
  return run(client.text_to_speech(std::move(request)));
}

}  // namespace keltram_sdk::blocking
