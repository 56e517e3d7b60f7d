/*
 * Decides which proxy, if any, the environment names for an https URL, and explains a proxy value
 * that cannot be used. proxy_for() reads the variables, lets no_proxy_names() exempt the host,
 * splits the value into its parts and has unusable() check them. The resulting choice keeps the
 * URL with its credentials beside a form without them, and without_credentials() uses both to
 * clean a message before it is shown.
 */
#include "wire/curl/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>
#include <zelto_util/ascii.hpp>

namespace keltram_sdk::transport {

namespace {

using zelto_util::ascii::iequals;

// The host of `url` as libcurl parses it ("[::1]" keeps its brackets).
std::optional<std::string> host_of(std::string_view url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> host;
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    // Copied here because `part` belongs to libcurl and is freed below; curl_free accepts null, so
    // every outcome shares one cleanup.
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

// Compares the first `bits` bits of two addresses. Text that is not an address of this family, or
// a prefix longer than the address, matches nothing.
template <int Family, std::size_t Size>
bool in_block(const std::string& address, const std::string& network, unsigned bits) {
  std::array<unsigned char, Size> a{};
  std::array<unsigned char, Size> n{};
  if (bits > Size * 8 || inet_pton(Family, address.c_str(), a.data()) != 1 ||
      inet_pton(Family, network.c_str(), n.data()) != 1) {
    return false;
  }
  if (bits == 0) {
    bits = Size * 8;  // no prefix length: the one address
  }
  for (std::size_t i = 0; i < Size && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (n[i] & mask)) {
      return false;
    }
  }
  return true;
}

// The schemes libcurl takes for a proxy.
constexpr std::string_view PROXY_SCHEMES[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up is negative and would pass for a control character
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Why libcurl could not use `choice`, whose scheme is `scheme`; `url` has its scheme written out.
std::optional<std::string> unusable(const ProxyChoice& choice, const std::string& scheme, const std::string& url) {
  const std::string shown = choice.user_info.empty() ? choice.shown
                                                     : choice.shown.substr(0, scheme.size() + 3) + "***@" +
                                                           choice.shown.substr(scheme.size() + 3);
  const auto refuse = [&](std::string_view what, std::string_view mend) {
    return fmt::format("the proxy URL in {} {} ('{}'); {}", choice.variable, what, shown, mend);
  };
  if (std::find(std::begin(PROXY_SCHEMES), std::end(PROXY_SCHEMES), scheme) == std::end(PROXY_SCHEMES)) {
    return refuse(fmt::format("has a scheme libcurl takes for no proxy ({})", scheme),
                  "use http://, https://, socks4://, socks4a://, socks5:// or socks5h://");
  }
  // The credentials were cut off at the last "@" of the authority, so one still inside them was
  // written raw.
  if (choice.user_info.find('@') != std::string::npos) {
    return refuse("has a raw \"@\" in its credentials", "percent-encode \"@\" as %40");
  }
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    return "out of memory";
  }
  std::optional<std::string> why;
  // The scheme was checked above; libcurl's parser knows no socks scheme as a URL of its own.
  if (const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    why = refuse(fmt::format("cannot be read ({})", curl_url_strerror(code)),
                 "percent-encode what a URL cannot hold (a space as %20, \"@\" as %40)");
  }
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* text = nullptr;
    // Once a reason is found, this gives CURLUE_OK and leaves `text` null, so neither branch below
    // runs and the first reason stands.
    const CURLUcode code = why ? CURLUE_OK : curl_url_get(parsed, part, &text, CURLU_URLDECODE);
    // libcurl refuses to decode a control character, as it would refuse to send one.
    if (code == CURLUE_URLDECODE || (text != nullptr && has_control(text))) {
      why = refuse("has credentials that decode to a control character", "remove it (%00 to %1F, %7F)");
    } else if (code != CURLUE_OK && code != CURLUE_NO_USER && code != CURLUE_NO_PASSWORD) {
      why = refuse(fmt::format("has credentials that cannot be decoded ({})", curl_url_strerror(code)),
                   "percent-encode them byte for byte");
    }
    curl_free(text);
  }
  curl_url_cleanup(parsed);
  return why;
}

// The order of `names` is the precedence. A non-null value ends the search even when it is empty,
// and `which` is written only when something is found.
const char* first_set(const EnvLookup& env, std::initializer_list<const char*> names, const char** which) {
  for (const char* name : names) {
    if (const char* value = env(name)) {
      *which = name;
      return value;
    }
  }
  return nullptr;
}

}  // namespace

bool no_proxy_names(std::string_view host, std::string_view list) {
  if (list.empty()) {
    return false;
  }
  // The wildcard counts only as the whole list; within a longer list it is compared like any other
  // entry.
  if (list == "*") {
    return true;
  }
  // The kind of host is settled once and chooses how entries are compared: names by suffix,
  // addresses by prefix bits. Brackets are removed because inet_pton does not take them, and a
  // name's final dot because it does not change the host.
  enum class Kind { name, ipv4, ipv6 } kind = Kind::name;
  std::string name(host);
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string::npos) {
      return false;
    }
    name = name.substr(1, close - 1);
    kind = Kind::ipv6;
  } else if (std::array<unsigned char, 4> ip{}; inet_pton(AF_INET, name.c_str(), ip.data()) == 1) {
    kind = Kind::ipv4;
  } else if (name.ends_with('.')) {
    name.pop_back();
  }
  constexpr std::string_view SEPARATORS = ", ";
  std::size_t start = 0;
  while ((start = list.find_first_not_of(SEPARATORS, start)) != std::string_view::npos) {
    // The last entry has no separator after it; min() turns npos into the list's size, so the next
    // search finds nothing and the loop ends.
    const std::size_t end = std::min(list.find_first_of(SEPARATORS, start), list.size());
    std::string_view token = list.substr(start, end - start);
    start = end;
    if (kind == Kind::name) {
      if (token.starts_with('.')) {
        token.remove_prefix(1);
      }
      if (token.ends_with('.')) {
        token.remove_suffix(1);
      }
      // A longer token would make the subtraction below wrap around, and an entry that was only
      // dots names no host.
      if (token.empty() || token.size() > name.size()) {
        continue;
      }
      const std::string_view tail = std::string_view(name).substr(name.size() - token.size());
      // A domain names its subdomains too, never a longer name that merely ends alike.
      if (iequals(tail, token) && (token.size() == name.size() || name[name.size() - token.size() - 1] == '.')) {
        return true;
      }
      continue;
    }
    std::string network(token);
    unsigned bits = 0;
    if (const auto slash = network.find('/'); slash != std::string::npos) {
      // atoi reads up to the terminating null, so the prefix length is taken before resize() cuts
      // it off.
      bits = static_cast<unsigned>(std::atoi(network.c_str() + slash + 1));
      network.resize(slash);
    }
    if (kind == Kind::ipv4 ? in_block<AF_INET, 4>(name, network, bits) : in_block<AF_INET6, 16>(name, network, bits)) {
      return true;
    }
  }
  return false;
}

// An empty optional means no proxy applies, while an error means one was named but cannot be used;
// callers must keep the two apart.
tl::expected<std::optional<ProxyChoice>, std::string> proxy_for(std::string_view url, const EnvLookup& env) {
  if (url.size() < 8 || !iequals(url.substr(0, 8), "https://")) {
    return std::nullopt;
  }
  const char* variable = nullptr;
  const char* value = first_set(env, {"https_proxy", "HTTPS_PROXY"}, &variable);
  if (value == nullptr) {
    value = first_set(env, {"all_proxy", "ALL_PROXY"}, &variable);
  }
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  const char* list_variable = nullptr;
  const char* list = first_set(env, {"no_proxy", "NO_PROXY"}, &list_variable);
  const auto host = host_of(url);
  // When the URL's host cannot be parsed, the exemption list is not consulted and the proxy stays
  // in force.
  if (list != nullptr && host && no_proxy_names(*host, list)) {
    return std::nullopt;
  }

  ProxyChoice choice;
  choice.url = value;
  choice.variable = variable;
  std::string_view rest = choice.url;
  std::string scheme = "http";  // what libcurl assumes without one
  std::string full = "http://" + choice.url;
  if (const auto mark = rest.find("://"); mark != std::string_view::npos) {
    scheme = zelto_util::ascii::to_lower(rest.substr(0, mark));
    rest.remove_prefix(mark + 3);
    full = choice.url;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    choice.user_info = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host_part = authority;
  std::string_view port;
  const auto colon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: in [::1] the last colon comes before "]",
  // in [::1]:1080 it comes after and starts the port. front() is reached only when a colon was
  // found, so the authority is not empty.
  if (colon != std::string_view::npos && (authority.front() != '[' || colon > authority.rfind(']'))) {
    host_part = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // libcurl's own default for a proxy without a port.
  const std::string default_port = scheme == "https" ? "443" : "1080";
  choice.shown = scheme + "://" + std::string(host_part) + ":" + (port.empty() ? default_port : std::string(port));
  if (auto why = unusable(choice, scheme, full)) {
    return tl::make_unexpected(std::move(*why));
  }
  return choice;
}

std::string without_credentials(std::string text, const ProxyChoice& proxy) {
  if (proxy.user_info.empty()) {
    return text;
  }
  const auto replace_all = [&](const std::string& what, std::string_view with) {
    // An empty `what` would be found at every position, and resuming after the inserted text keeps
    // a replacement from being searched again.
    for (auto at = text.find(what); !what.empty() && at != std::string::npos; at = text.find(what, at + with.size())) {
      text.replace(at, what.size(), with);
    }
  };
  // The longest form goes first: once the credentials were starred out, the whole URL would no
  // longer be found in the text.
  replace_all(proxy.url, proxy.shown);
  replace_all(proxy.user_info, "***");
  if (const auto colon = proxy.user_info.find(':'); colon != std::string::npos) {
    const std::string password = proxy.user_info.substr(colon + 1);
    replace_all(password, "***");
    int size = 0;
    // A message may hold the password decoded, p%20q as "p q", so that form is replaced too.
    char* decoded = curl_easy_unescape(nullptr, password.c_str(), static_cast<int>(password.size()), &size);
    if (decoded != nullptr) {
      replace_all(std::string(decoded, static_cast<std::size_t>(size)), "***");
      curl_free(decoded);
    }
  }
  return text;
}

}  // namespace keltram_sdk::transport
