#pragma once
// Chat records: the request the gateway is sent, the response it answers with,
// their exact JSON forms, and the flattening of a response into printable text.
#include <keltram_sdk/config.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <keltram_sdk/json.hpp>

namespace keltram_sdk {

// The most content blocks, and citations, a chat answer is read to: each
// costs a record of some hundred bytes, so an answer of millions of tiny ones
// would need many times its size. More fails the call with a `Json` error
// that names the cap.
inline constexpr std::size_t MAX_CONTENT_BLOCKS = 4096;
inline constexpr std::size_t MAX_CITATIONS = 4096;

// One block of message or response content; `type` says which members matter.
struct ContentBlock {
  std::string type{};
  std::optional<std::string> text{};
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  std::optional<JsonObject> input{};
  std::optional<std::string> thought_signature{};
  std::optional<std::string> data{};
  std::optional<std::string> file_name{};
  std::optional<std::string> mime_type{};
  std::optional<std::string> file_uri{};
};

// A message's text sent from a file open for reading: escaped while the
// request is sent, a piece at a time, so the file is never held whole. The
// call reads the file once when it begins (for the body's length) and then
// by position, through a duplicate of `fd`; the same bytes on every attempt.
struct TextFile {
  int fd = -1;
  std::uint64_t size = 0;  // the bytes sent, from the file's start: UTF-8 text
  std::size_t at = 0;      // where in the message's `content` they go, on a character boundary
};

struct ChatMessage {
  std::string role{};
  std::optional<std::string> content{};
  std::optional<std::vector<ContentBlock>> content_blocks{};
  std::optional<std::string> tool_call_id{};
  std::optional<bool> is_error{};
  std::optional<std::string> phase{};
  std::optional<TextFile> content_file{};  // sent inside `content` (an absent one counts as empty)

  // A message with role "user", this content, and nothing else.
  static ChatMessage user(std::string content);
  // A message with role "system", this content, and nothing else.
  static ChatMessage system(std::string content);
};

struct ChatTool {
  std::string name{};
  std::string description{};
  std::optional<Json> parameters{};
  std::optional<bool> strict{};
};

struct ChatRequest {
  std::string model{};
  std::vector<ChatMessage> messages{};
  std::optional<std::vector<ChatTool>> tools{};
  std::optional<std::string> tool_choice{};
  std::optional<Json> output_schema{};
  std::optional<bool> stream{};
  std::optional<double> temperature{};
  std::optional<std::int32_t> max_tokens{};
  std::optional<std::string> reasoning_effort{};
  std::optional<std::string> cached_content{};
  std::optional<JsonObject> provider_options{};
};

struct ChatUsage {
  std::int32_t input_tokens = 0;
  std::int32_t output_tokens = 0;
  std::int64_t cost_ticks = 0;
  std::optional<std::int64_t> cached_tokens{};
  std::optional<std::int64_t> reasoning_tokens{};
};

struct Citation {
  std::string title{};
  std::string url{};
  std::string text{};
  std::int32_t index = 0;
};

struct ChatResponse {
  std::string id{};
  std::string model{};
  std::vector<ContentBlock> content{};
  std::optional<ChatUsage> usage{};
  std::string stop_reason{};
  std::vector<Citation> citations{};
  std::string phase{};
  std::optional<bool> cached{};
  // Never read from the body: `Client::chat` sets them from the response headers.
  std::int64_t cost_ticks = 0;
  std::string request_id{};

  // The texts of the blocks of type exactly "text" that carry one, joined with nothing between.
  std::string text() const;
};

}  // namespace keltram_sdk
