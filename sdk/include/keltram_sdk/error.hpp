#pragma once
// The library's single error type: a gateway's refusal, a failed exchange, an
// answer that does not decode, or a client setting that build() refused.
#include <keltram_sdk/config.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace keltram_sdk {

struct ApiError {
  std::uint16_t status = 0;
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

// What a `Config` error came from: the setting `ClientBuilder::build` (or
// `check_origin`) refused, for callers that act on the kind rather than the text.
enum class ConfigErrorCode : std::uint8_t {
  api_key_too_large,          // over 256 KiB
  api_key_invalid_character,  // a control character, which no header can carry
  base_url_empty,
  base_url_invalid_character,  // blanks or control characters
  base_url_scheme,             // neither https:// nor http://
  base_url_user_info,          // a name or token before '@'
  base_url_no_host,
  base_url_plaintext,  // http:// to a host other than this machine, without allow_insecure_http()
  header_reserved,     // Authorization or X-API-Key, which carry the key
  header_framing,      // one the HTTP client frames the request with (Content-Length, Host, ...)
  headers_too_large,   // the extra headers come to more than 256 KiB
  header_name,         // not an HTTP field name
  header_value,        // a control character
  root_certificate,    // the extra root certificate text holds no readable certificate
  // Added later, hence after the others: the base URL's authority and its end.
  base_url_host,   // unbalanced brackets, no IPv6 address inside them, or a ':' in a name
  base_url_port,   // not 1 to 65535
  base_url_query,  // a '?' or '#', which would swallow the request's path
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
  // Raised by ClientBuilder::build before any request.
  struct Config {
    ConfigErrorCode code = ConfigErrorCode::api_key_invalid_character;
    std::string message;  // e.g. "API key contains invalid header characters"
  };
  std::variant<Api, Http, Json, Config> value;
};

// "oru: {status} {code}: {message}", with " (request_id={id})" when the id is not empty.
std::string to_string(const ApiError& error);

// The one-line text of any error; it always begins "oru: ". A `Config` error
// reads "oru: 0 {group}: {message}", the group one of invalid_api_key,
// invalid_base_url, invalid_header and invalid_root_certificate.
std::string to_string(const Error& error);

}  // namespace keltram_sdk
