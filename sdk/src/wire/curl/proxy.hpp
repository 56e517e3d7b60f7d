#pragma once
// Which proxy an https exchange goes through, read from the environment the
// way libcurl reads it, and decided here so that a failure can name it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace keltram_sdk::transport {

struct ProxyChoice {
  std::string url;        // the variable's value, handed to libcurl as it is
  std::string shown;      // scheme://host:port, never the credentials
  std::string variable;   // the environment variable it came from
  std::string user_info;  // what stands before '@' in `url` (may be empty)
};

using EnvLookup = std::function<const char*(const char*)>;

// The proxy for `url`: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY in that
// order (the first that is set decides; set but empty means none), unless
// no_proxy (or NO_PROXY) names the host. None for any other scheme: plain
// http goes to loopback only, where a proxy would see the key. A value libcurl
// could not use (a scheme it has no proxy for, a URL its parser refuses, a raw
// "@" or a control character in the credentials) fails with one line that
// names the variable and the mend, credentials masked: libcurl would skip it
// and go straight to the gateway, around the proxy the network is audited by.
tl::expected<std::optional<ProxyChoice>, std::string> proxy_for(std::string_view url, const EnvLookup& env);

// Whether the comma- or blank-separated `list` names `host` as libcurl reads
// it: "*" alone for all, a domain and its subdomains, an address or a CIDR block.
bool no_proxy_names(std::string_view host, std::string_view list);

// `text` with the credentials of `proxy` masked, whatever quoted them.
std::string without_credentials(std::string text, const ProxyChoice& proxy);

}  // namespace keltram_sdk::transport
