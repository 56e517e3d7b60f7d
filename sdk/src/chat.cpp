#include <keltram_sdk/chat.hpp>
#include <keltram_sdk/client.hpp>

#include "decode.hpp"

namespace keltram_sdk {
namespace {

namespace od = simdjson::ondemand;
using decoding::Field;
using decoding::Reader;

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

bool read_block(Reader& r, od::object& object, ContentBlock& out) {
  static constexpr Field FIELDS[] = {{"type", true},        {"text"}, {"id"},        {"name"},      {"input"},
                                     {"thought_signature"}, {"data"}, {"file_name"}, {"mime_type"}, {"file_uri"}};
  return r.fields(object, FIELDS, [&](std::size_t field, od::value value) {
    switch (field) {
      case 0:
        return r.read(value, out.type);
      case 1:
        return r.nullable(value, out.text);
      case 2:
        return r.nullable(value, out.id);
      case 3:
        return r.nullable(value, out.name);
      case 4:
        return r.nullable(value, out.input);
      case 5:
        return r.nullable(value, out.thought_signature);
      case 6:
        return r.nullable(value, out.data);
      case 7:
        return r.nullable(value, out.file_name);
      case 8:
        return r.nullable(value, out.mime_type);
      default:
        return r.nullable(value, out.file_uri);
    }
  });
}

bool read_usage(Reader& r, od::object& object, ChatUsage& out) {
  static constexpr Field FIELDS[] = {
      {"input_tokens", true}, {"output_tokens", true}, {"cost_ticks", true}, {"cached_tokens"}, {"reasoning_tokens"}};
  return r.fields(object, FIELDS, [&](std::size_t field, od::value value) {
    switch (field) {
      case 0:
        return r.read(value, out.input_tokens);
      case 1:
        return r.read(value, out.output_tokens);
      case 2:
        return r.read(value, out.cost_ticks);
      case 3:
        return r.nullable(value, out.cached_tokens);
      default:
        return r.nullable(value, out.reasoning_tokens);
    }
  });
}

bool read_citation(Reader& r, od::object& object, Citation& out) {
  static constexpr Field FIELDS[] = {{"title"}, {"url"}, {"text"}, {"index"}};
  return r.fields(object, FIELDS, [&](std::size_t field, od::value value) {
    switch (field) {
      case 0:
        return r.read(value, out.title);
      case 1:
        return r.read(value, out.url);
      case 2:
        return r.read(value, out.text);
      default:
        return r.read(value, out.index);
    }
  });
}

bool read_response(Reader& r, od::object& object, ChatResponse& out) {
  // A top-level "cost_ticks" or "request_id" is not the response's: the headers fill those.
  static constexpr Field FIELDS[] = {{"id", true},    {"model", true}, {"content"}, {"usage"},
                                     {"stop_reason"}, {"citations"},   {"phase"},   {"cached"}};
  return r.fields(object, FIELDS, [&](std::size_t field, od::value value) {
    switch (field) {
      case 0:
        return r.read(value, out.id);
      case 1:
        return r.read(value, out.model);
      case 2:
        return r.null_as_default(value, out.content, read_block);
      case 3:
        return r.nullable_record(value, out.usage, read_usage);
      case 4:
        return r.read(value, out.stop_reason);
      case 5:
        return r.null_as_default(value, out.citations, read_citation);
      case 6:
        return r.read(value, out.phase);
      default:
        return r.nullable(value, out.cached);
    }
  });
}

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

void encode(std::string& out, const ContentBlock& block) {
  json::ObjectWriter object(out);
  object.string("type", block.type);
  object.optional("text", block.text);
  object.optional("id", block.id);
  object.optional("name", block.name);
  object.optional("input", block.input);
  object.optional("thought_signature", block.thought_signature);
  object.optional("data", block.data);
  object.optional("file_name", block.file_name);
  object.optional("mime_type", block.mime_type);
  object.optional("file_uri", block.file_uri);
  object.close();
}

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
  return Reader::decode<ChatResponse>(body, read_response);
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
