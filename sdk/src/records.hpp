#pragma once
// The public records on the wire: each request's JSON form, the spare bytes
// the JSON reader needs past a body, and each answer's strict decoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/chat.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/video.hpp>
#include <tl/expected.hpp>

#include "answer_body.hpp"

namespace keltram_sdk {

// Append the compact JSON form of a request or a part of one: keys in
// declared order, absent members left out.
void encode(std::string& out, const ContentBlock& block);
void encode(std::string& out, const ChatMessage& message);
void encode(std::string& out, const ChatTool& tool);
void encode(std::string& out, const ChatRequest& request);
void encode(std::string& out, const ImageRequest& request);
void encode(std::string& out, const ImageEditRequest& request);
void encode(std::string& out, const VideoRequest& request);
void encode(std::string& out, const MusicRequest& request);
void encode(std::string& out, const TextToSpeechRequest& request);

// Spare capacity a body needs past its end before it is decoded in place.
inline constexpr std::size_t JSON_PADDING = 64;

// A copy of `text` in a buffer with JSON_PADDING spare bytes.
std::shared_ptr<std::string> padded_body(std::string_view text);

// Strictly decode a body that has JSON_PADDING spare bytes; a description of a
// failure ends with " at line L column C". Payloads stay views into the body
// (escaped ones are unescaped inside it) and keep it alive.
tl::expected<ChatResponse, std::string> decode(std::type_identity<ChatResponse>,
                                               const std::shared_ptr<std::string>& body);
// An image answer holds at most `asked` images (see items_asked).
// Media bodies may be spooled to a file (AnswerBody); a string converts.
tl::expected<ImageResponse, std::string> decode(std::type_identity<ImageResponse>, const AnswerBody& body,
                                                std::size_t asked = SIZE_MAX);
tl::expected<VideoResponse, std::string> decode(std::type_identity<VideoResponse>, const AnswerBody& body);
tl::expected<MusicResponse, std::string> decode(std::type_identity<MusicResponse>, const AnswerBody& body);
tl::expected<TextToSpeechResponse, std::string> decode(std::type_identity<TextToSpeechResponse>,
                                                       const AnswerBody& body);

// The count a request asked for as the most items its answer may hold; no
// more than the cap when it asked for none (a count of 0 or less asks for none).
inline std::size_t items_asked(std::optional<std::int32_t> count) {
  return count && *count > 0 ? static_cast<std::size_t>(*count) : SIZE_MAX;
}

// Decodes `text` as the record T (through T's `decode` overload); copies it first.
template <class T>
tl::expected<T, std::string> decode_json(std::string_view text) {
  return decode(std::type_identity<T>{}, padded_body(text));
}

}  // namespace keltram_sdk
