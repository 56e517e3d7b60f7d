/*
 * Turns failures into text and unsuccessful answers into Error values. parse_api_error_from_text
 * begins with the status's reason phrase and the raw body, then replaces them with whatever
 * read_error_body finds, so a body that cannot be read still gives a usable error. The to_string
 * overloads put every kind of Error behind the same "oru: " prefix, and is_permanent_error works
 * on body text alone, looking for known phrases.
 */
#include <keltram_sdk/error.hpp>

#include <array>
#include <optional>

#include <fmt/format.h>
#include <simdjson.h>

#include <zelto_util/overloaded.hpp>

#include "api_error.hpp"
#include "unicode_lower.hpp"

namespace keltram_sdk {

namespace {

// The text views a string literal, so what reason_phrase returns stays valid for the whole run.
struct Phrase {
  std::uint16_t status;
  std::string_view text;
};

// The IANA registry of HTTP status codes; entries marked unused or obsolete there are left out.
constexpr std::array REASON_PHRASES{
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{103, "Early Hints"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Content Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Content"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{425, "Too Early"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{511, "Network Authentication Required"},
};

// A member absent from the body stays empty, and parse_api_error_from_text treats empty and absent
// alike.
struct ErrorBody {
  std::string message;
  std::string code;
  std::string type;
};

// Reads {"error": {"message", "code", "type"}} strictly: one JSON value and
// nothing after it, no repeated key, each of the three a string when present.
std::optional<ErrorBody> read_error_body(std::string_view text) {
  // The parser owns the memory that root, outer and inner point into, so it has to outlive them;
  // the three strings are copied into `body` before it goes.
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input, and a string_view promises no spare bytes there,
  // so the text is copied into a padded buffer.
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  simdjson::dom::object outer;
  if (root.get_object().get(outer) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::optional<simdjson::dom::object> inner;
  // The loop does not stop at the first "error" key, because a second one must be noticed: by then
  // `inner` is set and the whole body is refused. An "error" that is not an object, such as a bare
  // string, is refused too. Other keys are passed over.
  for (const auto field : outer) {
    if (field.key != "error") {
      continue;
    }
    simdjson::dom::object object;
    if (inner || field.value.get_object().get(object) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    inner = object;
  }
  if (!inner) {
    return std::nullopt;
  }
  ErrorBody body;
  bool seen[3] = {false, false, false};
  for (const auto field : *inner) {
    // Maps the key to its slot in `seen`; a key that gets -1 is skipped whatever its type and
    // however often it occurs.
    const int index = field.key == "message" ? 0 : field.key == "code" ? 1 : field.key == "type" ? 2 : -1;
    if (index < 0) {
      continue;
    }
    std::string_view value;
    // One bad member discards the whole result, even a message already read: {"message": "x",
    // "code": 429} gives nullopt because the code is a number, and a null fails the same way.
    if (seen[index] || field.value.get_string().get(value) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    seen[index] = true;
    (index == 0 ? body.message : index == 1 ? body.code : body.type) = value;
  }
  return body;
}

// The code builder failures were always shown with: the group of settings at fault.
std::string_view config_group(ConfigErrorCode code) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new code; until it gets a case it falls through to "invalid_configuration".
  switch (code) {
    case ConfigErrorCode::api_key_too_large:
    case ConfigErrorCode::api_key_invalid_character:
      return "invalid_api_key";
    case ConfigErrorCode::base_url_empty:
    case ConfigErrorCode::base_url_invalid_character:
    case ConfigErrorCode::base_url_scheme:
    case ConfigErrorCode::base_url_user_info:
    case ConfigErrorCode::base_url_no_host:
    case ConfigErrorCode::base_url_plaintext:
    case ConfigErrorCode::base_url_host:
    case ConfigErrorCode::base_url_port:
    case ConfigErrorCode::base_url_query:
      return "invalid_base_url";
    case ConfigErrorCode::header_reserved:
    case ConfigErrorCode::header_framing:
    case ConfigErrorCode::headers_too_large:
    case ConfigErrorCode::header_name:
    case ConfigErrorCode::header_value:
      return "invalid_header";
    case ConfigErrorCode::root_certificate:
      return "invalid_root_certificate";
  }
  return "invalid_configuration";
}

}  // namespace

std::string to_string(const ApiError& error) {
  if (error.request_id.empty()) {
    return fmt::format("oru: {} {}: {}", error.status, error.code, error.message);
  }
  return fmt::format("oru: {} {}: {} (request_id={})", error.status, error.code, error.message, error.request_id);
}

// A configuration failure has no HTTP status, so a literal 0 fills that place and the line keeps
// the shape of an API error. An alternative that none of the lambdas accepts does not compile.
std::string to_string(const Error& error) {
  return std::visit(
      zelto_util::overloaded{
          [](const Error::Api& e) { return to_string(e.error); },
          [](const Error::Http& e) { return fmt::format("oru: http error: {}", e.description); },
          [](const Error::Json& e) { return fmt::format("oru: json error: {}", e.description); },
          [](const Error::Config& e) { return fmt::format("oru: 0 {}: {}", config_group(e.code), e.message); },
      },
      error.value);
}

// A plain scan of the table; a status without a row, such as 306 or 599, gives "Unknown".
std::string_view reason_phrase(std::uint16_t status) {
  for (const Phrase& phrase : REASON_PHRASES) {
    if (phrase.status == status) {
      return phrase.text;
    }
  }
  return "Unknown";
}

Error parse_api_error_from_text(std::uint16_t status, std::string_view body, std::string request_id) {
  // These are the fallbacks, the reason phrase as code and the entire body as message; each stays
  // unless the parsed body has a non-empty replacement.
  ApiError error{status, std::string(reason_phrase(status)), std::string(body), std::move(request_id)};
  if (const auto parsed = read_error_body(body)) {
    if (!parsed->message.empty()) {
      error.message = parsed->message;
    }
    // The code wins over the type, which is used only when the code is empty. With status 429,
    // {"error": {"message": "slow down", "type": "rate_limit"}} gives the message "slow down" and
    // the code "rate_limit" instead of "Too Many Requests".
    if (!parsed->code.empty()) {
      error.code = parsed->code;
    } else if (!parsed->type.empty()) {
      error.code = parsed->type;
    }
  }
  return Error{Error::Api{std::move(error)}};
}

bool is_permanent_error(std::string_view body) {
  const std::string lower = unicode::to_lower_full(body);
  const auto has = [&lower](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  // The phrases are searched in the lowered copy, so a new one must be written in lower case.
  // "status 400" is not enough alone: "status 400: prompt rejected" matches, "status 400" does
  // not, and the two parts may stand anywhere in the body.
  return has("content moderation") || has("content_policy") || has("safety_block") || has("invalid argument") ||
         has("invalid_request") || (has("status 400") && has("rejected"));
}

}  // namespace keltram_sdk
