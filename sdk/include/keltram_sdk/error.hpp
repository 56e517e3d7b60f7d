#pragma once
// The library's single error type, gateway error bodies turned into it, and
// the rule that tells permanent refusals from transient ones.
#include <keltram_sdk/config.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace keltram_sdk {

struct ApiError {
  std::uint16_t status = 0;  // 0 for errors raised before any request
  std::string code;
  std::string message;
  std::string request_id;  // may be empty
};

// What an `Http` error came from, for callers that act on the kind rather than the text.
enum class HttpErrorCode : std::uint8_t {
  connect,           // no connection to the gateway (refused, unreachable, cut before an answer)
  resolve,           // the gateway's host name did not resolve
  tls_verification,  // the gateway's certificate was not trusted for its name
  timeout,           // the exchange took longer than the client's limit
  body_limit,        // the answer was larger than the client accepts
  content_coding,    // the answer was sent in a coding the client did not offer
  proxy,             // the proxy could not be reached, refused the tunnel or wanted credentials
  other,
};

struct Error {
  struct Api {
    ApiError error;
  };
  struct Http {
    std::string description;  // the HTTP client's own description
    HttpErrorCode code = HttpErrorCode::other;
  };
  struct Json {
    std::string description;  // the JSON reader's description, ending with the line and column
  };
  std::variant<Api, Http, Json> value;
};

// "oru: {status} {code}: {message}", with " (request_id={id})" when the id is not empty.
std::string to_string(const ApiError& error);

// The one-line text of any error; it always begins "oru: ".
std::string to_string(const Error& error);

// The registered reason phrase of `status` ("Too Many Requests"), or "Unknown".
std::string_view reason_phrase(std::uint16_t status);

// An `Api` error from a gateway answer's status and body text; never fails.
Error parse_api_error_from_text(std::uint16_t status, std::string_view body, std::string request_id);

// Whether an error body speaks of a refusal that retrying cannot change.
bool is_permanent_error(std::string_view body);

}  // namespace keltram_sdk
