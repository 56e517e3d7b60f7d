#pragma once
// The operations for callers without an event loop: each call runs the
// operation to its end on an io_context of its own, run by the calling thread.
#include <keltram_sdk/config.hpp>

#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/chat.hpp>
#include <keltram_sdk/client.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/video.hpp>

namespace keltram_sdk::blocking {

// Each returns what awaiting the Client method of the same name returns, with
// the same retries and pauses, blocking the calling thread meanwhile. The
// request is moved (or copied) in, and the response owns its data. Several
// threads may call at once, on one client or several. Never call one from a
// coroutine or handler of a running executor: that thread would stall.
Result<ChatResponse> chat(const Client& client, ChatRequest request);
Result<ImageResponse> generate_image(const Client& client, ImageRequest request);
Result<ImageResponse> edit_image(const Client& client, ImageEditRequest request);
Result<VideoResponse> generate_video(const Client& client, VideoRequest request);
Result<MusicResponse> generate_music(const Client& client, MusicRequest request);
Result<TextToSpeechResponse> text_to_speech(const Client& client, TextToSpeechRequest request);

}  // namespace keltram_sdk::blocking
