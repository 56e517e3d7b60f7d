#pragma once
// The gateway's production origin, and the rule an origin must meet before the
// key is sent to it: the key never crosses a network in clear text.
#include <keltram_sdk/config.hpp>

#include <string>
#include <string_view>

#include <keltram_sdk/error.hpp>
#include <tl/expected.hpp>

namespace keltram_sdk {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.keltram.ai";

// Why an origin was refused.
struct OriginRefusal {
  ConfigErrorCode code = ConfigErrorCode::base_url_scheme;  // one of the base_url_ codes
  // Completes "the base URL …", e.g. "must not contain user information (a name or token before '@')".
  std::string reason;
  // The scheme and host of the refused value ("https://***@host" when it held
  // user information), never its path, query or fragment, which may carry a
  // token; the host alone for a value without a scheme; empty when the value
  // has no such shape.
  std::string shown;
};

enum class Plaintext {
  loopback_only,  // http:// only to 127.0.0.0/8 (plain dotted decimal), [::1] or localhost
  any_host,       // http:// to any host: the key crosses the network readable by anyone on the path
};

// The origin requests go to: `url` with one trailing "/" dropped, when it is an
// https:// URL, or an http:// URL that `plaintext` allows, with a host (an IPv6
// address in brackets), a port from 1 to 65535 when it has one, no user
// information, no query or fragment, no blanks and no control characters; the
// refusal otherwise. A
// loopback host is taken only in its canonical spelling, because libcurl reads
// "127.1", "0x7f.0.0.1" or "localhost." as names and asks a resolver.
tl::expected<std::string, OriginRefusal> check_origin(std::string_view url,
                                                      Plaintext plaintext = Plaintext::loopback_only);

}  // namespace keltram_sdk
