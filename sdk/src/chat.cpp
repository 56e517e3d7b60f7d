#include <keltram_sdk/chat.hpp>
#include <keltram_sdk/client.hpp>
#include <keltram_sdk/transport.hpp>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <zelto_util/system_error.hpp>

#include "decode.hpp"
#include "json_writer.hpp"
#include "post.hpp"
#include "records.hpp"
#include "syntax.hpp"

namespace keltram_sdk {
namespace {

using decoding::as_nullable;
using decoding::as_nullable_record;
using decoding::as_records_or_null;
using decoding::as_value;
using decoding::Member;
using decoding::REQUIRED;

// Writes `message`; a file's text becomes a piece of `body` of its own, the
// bytes before it moved into `body` too. The errno when the file cannot be read.
void write_message(std::string& out, const ChatMessage& message, Transport::Body& body, int& failure) {
  json::ObjectWriter object(out);
  object.string("role", message.role);
  if (message.content_file) {
    const std::string_view content = message.content ? std::string_view(*message.content) : std::string_view();
    const std::size_t at = std::min(message.content_file->at, content.size());
    object.string("content", content.substr(0, at));
    out.pop_back();  // the closing quote: the file's text goes on inside the string
    body.append(std::move(out));
    if (!body.append_json_text_of_file(message.content_file->fd, message.content_file->size)) {
      failure = errno;
    }
    out.clear();
    json::write_string(out, content.substr(at));
    out.erase(0, 1);  // the opening quote
  } else {
    object.optional("content", message.content);
  }
  if (message.content_blocks) {
    object.array("content_blocks", *message.content_blocks,
                 [](std::string& o, const ContentBlock& block) { encode(o, block); });
  }
  object.optional("tool_call_id", message.tool_call_id);
  object.optional("is_error", message.is_error);
  object.optional("phase", message.phase);
  object.close();
}

// Writes the request; `out`, with what is written before a message's file,
// may be moved into `body` (see write_message): the body is `body`, then `out`.
void write_request(std::string& out, const ChatRequest& request, std::optional<bool> stream, Transport::Body& body,
                   int& failure) {
  json::ObjectWriter object(out);
  object.string("model", request.model);
  object.array("messages", request.messages,
               [&](std::string& o, const ChatMessage& m) { write_message(o, m, body, failure); });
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

// Appends, to a string, what write() puts in a body; a file is read whole.
template <class Write>
void encode_through_body(std::string& out, Write write) {
  Transport::Body body;
  std::string rest;
  int failure = 0;
  write(rest, body, failure);
  body.append(std::move(rest));
  out += body.text();
}

// A block's text is the whole answer, perhaps hundreds of MiB: it stays in
// the body, escapes and all, while the body is read, and is made a string
// only once the body is no longer needed as it came (see fill_texts). The
// views go, in order, to the list of the decode running on this thread.
thread_local std::vector<std::string_view>* texts_in_body = nullptr;

bool text_left_in_body(decoding::Reader& reader, simdjson::ondemand::value value, ContentBlock& out) {
  std::optional<std::string_view> text;
  if (!reader.nullable_raw_text(value, text)) {
    return false;
  }
  out.text.reset();
  if (text) {
    out.text.emplace();
    texts_in_body->push_back(*text);
  }
  return true;
}

// Read from answers and sent back in messages: one table for both.
constexpr Member<ContentBlock> BLOCK[] = {
    {"type", as_value<&ContentBlock::type>, REQUIRED},
    {"text", {text_left_in_body, decoding::write_member<&ContentBlock::text>}},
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

constexpr decoding::ListCap BLOCKS{MAX_CONTENT_BLOCKS, "content blocks", "MAX_CONTENT_BLOCKS"};
constexpr decoding::ListCap CITATIONS{MAX_CITATIONS, "citations", "MAX_CITATIONS"};

// A top-level "cost_ticks" or "request_id" is not the response's: the headers fill those.
constexpr Member<ChatResponse> CHAT_RESPONSE[] = {
    {"id", as_value<&ChatResponse::id>, REQUIRED},
    {"model", as_value<&ChatResponse::model>, REQUIRED},
    {"content", as_records_or_null<&ChatResponse::content, BLOCK, BLOCKS>},
    {"usage", as_nullable_record<&ChatResponse::usage, USAGE>},
    {"stop_reason", as_value<&ChatResponse::stop_reason>},
    {"citations", as_records_or_null<&ChatResponse::citations, CITATION, CITATIONS>},
    {"phase", as_value<&ChatResponse::phase>},
    {"cached", as_nullable<&ChatResponse::cached>},
};

// The response with its texts still in the body; `texts` in block order.
tl::expected<ChatResponse, std::string> decode_leaving_texts(const std::shared_ptr<std::string>& body,
                                                             std::vector<std::string_view>& texts) {
  texts_in_body = &texts;
  auto decoded = decoding::decode<ChatResponse, CHAT_RESPONSE>(body);
  texts_in_body = nullptr;
  return decoded;
}

// Gives each block its text from the views into the body. With `body` owned
// by nobody else, the longest text is unescaped where it lies and takes over
// the body's buffer: a long answer is then held once, never twice.
tl::expected<void, std::string> fill_texts(ChatResponse& response, std::span<const std::string_view> texts,
                                           std::shared_ptr<std::string> body) {
  std::vector<std::string*> targets;
  for (ContentBlock& block : response.content) {
    if (block.text) {
      targets.push_back(&*block.text);
    }
  }
  if (targets.size() != texts.size()) {
    return tl::make_unexpected(std::string("the block texts are out of step"));
  }
  std::size_t longest = texts.size();
  if (body != nullptr && body.use_count() == 1) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (longest == texts.size() || texts[i].size() > texts[longest].size()) {
        longest = i;
      }
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == longest) {
      continue;
    }
    std::string& text = *targets[i];
    text.assign(texts[i]);
    auto length = syntax::unescape_in_place(text.data(), text.size());
    if (!length) {
      return tl::make_unexpected(std::move(length.error().message));
    }
    text.resize(*length);
  }
  if (longest < texts.size()) {
    // The other texts were copied out first: this one may now overwrite the body.
    std::string& whole = *body;
    const std::size_t start = static_cast<std::size_t>(texts[longest].data() - whole.data());
    auto length = syntax::unescape_in_place(whole.data() + start, texts[longest].size());
    if (!length) {
      return tl::make_unexpected(std::move(length.error().message));
    }
    whole.erase(0, start);
    whole.resize(*length);
    if (whole.size() < whole.capacity() / 2) {
      whole.shrink_to_fit();  // a short text need not keep a long body's room
    }
    *targets[longest] = std::move(whole);
  }
  return {};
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

void encode(std::string& out, const ContentBlock& block) { decoding::encode_record<BLOCK>(out, block); }

void encode(std::string& out, const ChatMessage& message) {
  if (!message.content_file) {
    Transport::Body unused;
    int failure = 0;
    write_message(out, message, unused, failure);
    return;
  }
  encode_through_body(
      out, [&](std::string& o, Transport::Body& body, int& failure) { write_message(o, message, body, failure); });
}

void encode(std::string& out, const ChatTool& tool) {
  json::ObjectWriter object(out);
  object.string("name", tool.name);
  object.string("description", tool.description);
  object.optional("parameters", tool.parameters);
  object.optional("strict", tool.strict);
  object.close();
}

void encode(std::string& out, const ChatRequest& request) {
  encode_through_body(out, [&](std::string& o, Transport::Body& body, int& failure) {
    write_request(o, request, request.stream, body, failure);
  });
}

tl::expected<ChatResponse, std::string> decode(std::type_identity<ChatResponse>,
                                               const std::shared_ptr<std::string>& body) {
  std::vector<std::string_view> texts;
  auto decoded = decode_leaving_texts(body, texts);
  if (decoded) {
    // The caller keeps its body: every text is copied.
    if (auto filled = fill_texts(*decoded, texts, nullptr); !filled) {
      return tl::make_unexpected(std::move(filled.error()));
    }
  }
  return decoded;
}

namespace {

// Room for the body of `request`: about the size of the texts it carries,
// with a margin for escapes. Reserved once, a body that holds a whole file is
// never copied as it grows; pages it does not fill are never touched.
std::size_t body_room(const ChatRequest& request) {
  std::size_t texts = request.model.size();
  for (const ChatMessage& message : request.messages) {
    texts += message.content ? message.content->size() : 0;
  }
  return texts + texts / 4 + 4096;
}

// The answer with its texts made strings from the body, which it takes.
tl::expected<ChatResponse, std::string> read_chat(RawResponse& raw, std::size_t /*asked*/) {
  std::vector<std::string_view> texts;
  auto decoded = decode_leaving_texts(raw.body, texts);
  if (!decoded) {
    return decoded;
  }
  if (auto filled = fill_texts(*decoded, texts, std::move(raw.body)); !filled) {
    return tl::make_unexpected(std::move(filled.error()));
  }
  // Request id and cost always come from the headers, even when empty or 0.
  decoded->request_id = std::move(raw.meta.request_id);
  decoded->cost_ticks = raw.meta.cost_ticks;
  if (decoded->model.empty()) {
    decoded->model = std::move(raw.meta.model);
  }
  return decoded;
}

constexpr Route<ChatResponse> CHAT_ROUTE{"/oru/v1/chat", read_chat};

asio::awaitable<Result<ChatResponse>> refused_chat(int error) {
  co_return tl::make_unexpected(Error{Error::Http{
      fmt::format("cannot read the file to send: {}", zelto_util::os_error_text(error)), HttpErrorCode::other}});
}

}  // namespace

asio::awaitable<Result<ChatResponse>> Client::chat(ChatRequest request) const {
  return chat(std::move(request), IdempotencyKey());
}

asio::awaitable<Result<ChatResponse>> Client::chat(ChatRequest request, IdempotencyKey key) const {
  // Written without copying the request (a prompt may hold a whole file), "stream" false.
  std::string sent;
  sent.reserve(body_room(request));
  Transport::Body body;
  int failure = 0;
  write_request(sent, request, false, body, failure);
  body.append(std::move(sent));
  if (failure != 0) {
    return refused_chat(failure);
  }
  return post(*this, CHAT_ROUTE, std::move(body), std::move(key));
}

}  // namespace keltram_sdk
