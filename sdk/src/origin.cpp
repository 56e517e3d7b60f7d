#include <keltram_sdk/base_url.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace keltram_sdk {

namespace {

bool is_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::string_view first;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // Only plain dotted decimal: libcurl reads "09" or "0x7f" as part of a host name and looks it up.
    if (!is_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (parts++ == 0) {
      first = part;
    }
    if (dot == std::string_view::npos) {
      break;
    }
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == "127";
}

// The authority's host when it is loopback; the port, if any, must be digits.
bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_digits(rest.substr(1)))) {
      return false;
    }
    return host.substr(1, close - 1) == "::1";
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!is_digits(host.substr(colon + 1))) {
      return false;
    }
    host = host.substr(0, colon);
  }
  return host == "localhost" || is_loopback_ipv4(host);
}

struct Fault {
  ConfigErrorCode code;
  std::string_view reason;
};

// What is wrong with an authority that holds no user information: a host (a
// name, an IPv4 address or an IPv6 address in brackets), then optionally ':'
// and a port from 1 to 65535.
std::optional<Fault> authority_fault(std::string_view authority) {
  constexpr Fault NO_HOST{ConfigErrorCode::base_url_no_host, "must name a host"};
  constexpr Fault BAD_HOST{ConfigErrorCode::base_url_host,
                           "must name its host as a name, an IPv4 address or an IPv6 address in brackets ([::1])"};
  constexpr Fault BAD_PORT{ConfigErrorCode::base_url_port, "must have a port from 1 to 65535 after ':'"};
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return BAD_HOST;
    }
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return BAD_HOST;
      }
      port = rest.substr(1);
    }
    // An address, with a zone ("%25eth0") after it when it has one.
    std::string address(host.substr(1, host.size() - 2));
    if (const auto zone = address.find('%'); zone != std::string::npos) {
      if (address.compare(zone, 3, "%25") != 0 || address.size() == zone + 3) {
        return BAD_HOST;
      }
      address.resize(zone);
    }
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
      return BAD_HOST;
    }
  } else {
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) {
      return NO_HOST;
    }
    if (host.find_first_of("[]:") != std::string_view::npos) {
      return BAD_HOST;
    }
  }
  if (port) {
    unsigned value = 0;
    for (const char c : *port) {
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) {
        return BAD_PORT;
      }
    }
    if (value == 0) {
      return BAD_PORT;  // empty, or 0
    }
  }
  return std::nullopt;
}

// What of the value may be shown: its scheme and host (user information as
// "***"), never a path, query or fragment, which may carry a token; the host
// alone when it has no scheme ("127.0.0.1:8080"); nothing when the value has
// no such shape.
std::string shown_origin(std::string_view value) {
  const auto scheme_end = value.find("://");
  const bool has_scheme = scheme_end != std::string_view::npos && scheme_end != 0;
  const std::string_view scheme = has_scheme ? value.substr(0, scheme_end) : std::string_view();
  const auto plain = [](std::string_view text, std::string_view extra) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             extra.find(c) != std::string_view::npos;
    });
  };
  const std::string_view rest = has_scheme ? value.substr(scheme_end + 3) : value;
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!plain(scheme, "+-.") || !plain(host, ".-_[]:") || (!has_scheme && host.empty())) {
    return {};
  }
  return fmt::format("{}{}{}", has_scheme ? fmt::format("{}://", scheme) : std::string(),
                     at == std::string_view::npos ? "" : "***@", host);
}

}  // namespace

tl::expected<std::string, OriginRefusal> check_origin(std::string_view value, Plaintext plaintext) {
  std::string_view url = value;
  if (url.ends_with('/')) {
    url.remove_suffix(1);
  }
  auto refuse = [&](ConfigErrorCode code, std::string_view why) {
    return tl::make_unexpected(OriginRefusal{code, std::string(why), shown_origin(value)});
  };
  constexpr std::string_view WANTED =
      "must be an https:// URL, or http:// to a loopback host (127.0.0.0/8, [::1], localhost)";
  // Said as such: a builder emptied by mistake should not read as a wrong scheme.
  if (value.empty()) {
    return refuse(ConfigErrorCode::base_url_empty, plaintext == Plaintext::any_host
                                                       ? "is empty; it must be an https:// or http:// URL"
                                                       : fmt::format("is empty; it {}", WANTED));
  }
  // Blanks and control characters would let the value say more than one URL.
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) {
      return refuse(ConfigErrorCode::base_url_invalid_character, "must not contain blanks or control characters");
    }
  }
  std::string_view rest;
  bool secure = false;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
    secure = true;
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return refuse(ConfigErrorCode::base_url_scheme,
                  plaintext == Plaintext::any_host ? "must be an https:// or http:// URL" : WANTED);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information could hide the real host behind a loopback-looking prefix.
  if (authority.find('@') != std::string_view::npos) {
    return refuse(ConfigErrorCode::base_url_user_info,
                  "must not contain user information (a name or token before '@')");
  }
  if (authority.empty()) {
    return refuse(ConfigErrorCode::base_url_no_host, "must name a host");
  }
  if (!secure && plaintext == Plaintext::loopback_only && !is_loopback_authority(authority)) {
    return refuse(ConfigErrorCode::base_url_plaintext, WANTED);
  }
  // Read whole here, so that no malformed origin waits for the first request to fail.
  if (const auto fault = authority_fault(authority)) {
    return refuse(fault->code, fault->reason);
  }
  // Request paths are appended to the origin: a query or a fragment would swallow them.
  if (url.find_first_of("?#") != std::string_view::npos) {
    return refuse(ConfigErrorCode::base_url_query, "must not contain a query or a fragment ('?' or '#')");
  }
  return std::string(url);
}

}  // namespace keltram_sdk
