#include <keltram_sdk/chat.hpp>
#include <keltram_sdk/client.hpp>

#include "decode.hpp"

namespace keltram_sdk {
namespace {

using decoding::as_nullable;
using decoding::as_nullable_record;
using decoding::as_records_or_null;
using decoding::as_value;
using decoding::Member;
using decoding::REQUIRED;

constexpr std::string_view CHAT_PATH = "/oru/v1/chat";

void write_request(std::string& out, const ChatRequest& request, std::optional<bool> stream) {
  json::ObjectWriter object(out);
  object.string("model", request.model);
  object.array("messages", request.messages, [](std::string& o, const ChatMessage& m) { encode(o, m); });
  if (request.tools) {
    object.array("tools", *request.tools, [](std::string& o, const ChatTool& t) { encode(o, t); });
  }
  object.optional("tool_choice", request.tool_choice);
  object.optional("output_schema", request.output_schema);
  object.optional("stream", stream);
  object.optional("temperature", request.temperature);
  object.optional("max_tokens", request.max_tokens);
  object.optional("reasoning_effort", request.reasoning_effort);
  object.optional("cached_content", request.cached_content);
  object.optional("provider_options", request.provider_options);
  object.close();
}

// What `Client::chat` sends: the caller's request with "stream" false, written
// without copying the request (a prompt may hold a whole file).
struct OutgoingChat {
  const ChatRequest& request;
};

void encode(std::string& out, const OutgoingChat& chat) { write_request(out, chat.request, false); }

// Read from answers and sent back in messages: one table for both.
constexpr Member<ContentBlock> BLOCK[] = {
    {"type", as_value<&ContentBlock::type>, REQUIRED},
    {"text", as_nullable<&ContentBlock::text>},
    {"id", as_nullable<&ContentBlock::id>},
    {"name", as_nullable<&ContentBlock::name>},
    {"input", as_nullable<&ContentBlock::input>},
    {"thought_signature", as_nullable<&ContentBlock::thought_signature>},
    {"data", as_nullable<&ContentBlock::data>},
    {"file_name", as_nullable<&ContentBlock::file_name>},
    {"mime_type", as_nullable<&ContentBlock::mime_type>},
    {"file_uri", as_nullable<&ContentBlock::file_uri>},
};

constexpr Member<ChatUsage> USAGE[] = {
    {"input_tokens", as_value<&ChatUsage::input_tokens>, REQUIRED},
    {"output_tokens", as_value<&ChatUsage::output_tokens>, REQUIRED},
    {"cost_ticks", as_value<&ChatUsage::cost_ticks>, REQUIRED},
    {"cached_tokens", as_nullable<&ChatUsage::cached_tokens>},
    {"reasoning_tokens", as_nullable<&ChatUsage::reasoning_tokens>},
};

constexpr Member<Citation> CITATION[] = {
    {"title", as_value<&Citation::title>},
    {"url", as_value<&Citation::url>},
    {"text", as_value<&Citation::text>},
    {"index", as_value<&Citation::index>},
};

// A top-level "cost_ticks" or "request_id" is not the response's: the headers fill those.
constexpr Member<ChatResponse> RESPONSE[] = {
    {"id", as_value<&ChatResponse::id>, REQUIRED},
    {"model", as_value<&ChatResponse::model>, REQUIRED},
    {"content", as_records_or_null<&ChatResponse::content, BLOCK>},
    {"usage", as_nullable_record<&ChatResponse::usage, USAGE>},
    {"stop_reason", as_value<&ChatResponse::stop_reason>},
    {"citations", as_records_or_null<&ChatResponse::citations, CITATION>},
    {"phase", as_value<&ChatResponse::phase>},
    {"cached", as_nullable<&ChatResponse::cached>},
};

}  // namespace

ChatMessage ChatMessage::user(std::string content) {
  ChatMessage message;
  message.role = "user";
  message.content = std::move(content);
  return message;
}

ChatMessage ChatMessage::system(std::string content) {
  ChatMessage message;
  message.role = "system";
  message.content = std::move(content);
  return message;
}

std::string ChatResponse::text() const {
  std::string joined;
  for (const ContentBlock& block : content) {
    if (block.type == "text" && block.text) {
      joined += *block.text;
    }
  }
  return joined;
}

void encode(std::string& out, const ContentBlock& block) { decoding::encode_record<BLOCK>(out, block); }

void encode(std::string& out, const ChatMessage& message) {
  json::ObjectWriter object(out);
  object.string("role", message.role);
  object.optional("content", message.content);
  if (message.content_blocks) {
    object.array("content_blocks", *message.content_blocks,
                 [](std::string& o, const ContentBlock& block) { encode(o, block); });
  }
  object.optional("tool_call_id", message.tool_call_id);
  object.optional("is_error", message.is_error);
  object.optional("phase", message.phase);
  object.close();
}

void encode(std::string& out, const ChatTool& tool) {
  json::ObjectWriter object(out);
  object.string("name", tool.name);
  object.string("description", tool.description);
  object.optional("parameters", tool.parameters);
  object.optional("strict", tool.strict);
  object.close();
}

void encode(std::string& out, const ChatRequest& request) { write_request(out, request, request.stream); }

tl::expected<ChatResponse, std::string> decode(std::type_identity<ChatResponse>,
                                               const std::shared_ptr<std::string>& body) {
  return decoding::decode<ChatResponse, RESPONSE>(body);
}

asio::awaitable<Result<ChatResponse>> Client::chat(const ChatRequest& request) const {
  auto answer = co_await post_json_with_idempotency<ChatResponse>(*this, CHAT_PATH, OutgoingChat{request});
  if (!answer) {
    co_return tl::make_unexpected(std::move(answer.error()));
  }
  auto& [response, meta] = *answer;
  // Request id and cost always come from the headers, even when empty or 0.
  response.request_id = std::move(meta.request_id);
  response.cost_ticks = meta.cost_ticks;
  if (response.model.empty()) {
    response.model = std::move(meta.model);
  }
  co_return std::move(response);
}

}  // namespace keltram_sdk
