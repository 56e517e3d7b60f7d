// The proxy an https exchange takes: the environment read as libcurl reads it.
#include <map>
#include <optional>
#include <string>

#include <stdlib.h>

#include <gtest/gtest.h>
#include <testing/process.hpp>
#include <testing/raw_server.hpp>

#include "support.hpp"
#include "wire/curl/proxy.hpp"
#include "wire/curl/transport.hpp"

namespace keltram_sdk::transport {
namespace {

TEST(NoProxy, NamesHostsAsLibcurlDoes) {
  struct Case {
    std::string host;
    std::string list;
    bool named;
  };
  const Case cases[] = {
      {"api.example.com", "*", true},
      {"api.example.com", "", false},
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"API.Example.COM.", "example.com.", true},
      {"example.com", ".example.com", true},
      {"badexample.com", "example.com", false},
      {"api.example.com", "other.org, *", false},
      {"api.example.com", "other.org   example.com", true},
      {"127.0.0.1", "127.0.0.0/8", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.1.2.3", "10.1.0.0/16,localhost", true},
      {"10.2.2.3", "10.1.0.0/16", false},
      {"[::1]", "::1", true},
      {"[2001:db8::5]", "2001:db8::/32", true},
      {"[2001:db9::5]", "2001:db8::/32", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " in '" + c.list + "'");
    EXPECT_EQ(no_proxy_names(c.host, c.list), c.named);
  }
}

TEST(ProxyFor, TakesTheFirstVariableSetForHttpsOnlyAndNeverShowsCredentials) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<std::string> shown;  // none: no proxy
    std::string variable;
  };
  const Case cases[] = {
      {"lower case first",
       {{"https_proxy", "http://a:3128"}, {"HTTPS_PROXY", "http://b:3128"}},
       "https://g.example",
       "http://a:3128",
       "https_proxy"},
      {"all_proxy after both",
       {{"all_proxy", "c:8080"}, {"ALL_PROXY", "http://d"}},
       "https://g.example",
       "http://c:8080",
       "all_proxy"},
      {"set but empty means none",
       {{"https_proxy", ""}, {"all_proxy", "http://c:1"}},
       "https://g.example",
       std::nullopt,
       ""},
      {"libcurl's default port",
       {{"HTTPS_PROXY", "http://u:p%40ss@proxy.example"}},
       "https://g.example",
       "http://proxy.example:1080",
       "HTTPS_PROXY"},
      {"an https proxy",
       {{"ALL_PROXY", "HTTPS://proxy.example/"}},
       "https://g.example",
       "https://proxy.example:443",
       "ALL_PROXY"},
      // libcurl's URL parser knows no socks scheme of its own: each is read all the same.
      {"socks4",
       {{"https_proxy", "socks4://s.example:1081"}},
       "https://g.example",
       "socks4://s.example:1081",
       "https_proxy"},
      {"socks4a",
       {{"https_proxy", "socks4a://s.example"}},
       "https://g.example",
       "socks4a://s.example:1080",
       "https_proxy"},
      {"socks5 with credentials",
       {{"all_proxy", "socks5://u:p%40ss@s.example:1081"}},
       "https://g.example",
       "socks5://s.example:1081",
       "all_proxy"},
      {"socks5h",
       {{"HTTPS_PROXY", "SOCKS5H://s.example"}},
       "https://g.example",
       "socks5h://s.example:1080",
       "HTTPS_PROXY"},
      {"never for http",
       {{"all_proxy", "http://c:1"}, {"http_proxy", "http://c:1"}},
       "http://127.0.0.1:8080",
       std::nullopt,
       ""},
      {"excepted by NO_PROXY",
       {{"https_proxy", "http://a:1"}, {"NO_PROXY", "example"}},
       "https://g.example",
       std::nullopt,
       ""},
      {"no_proxy before NO_PROXY",
       {{"https_proxy", "http://a:1"}, {"no_proxy", "other"}, {"NO_PROXY", "example"}},
       "https://g.example",
       "http://a:1",
       "https_proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto choice = proxy_for(c.url, [&](const char* name) -> const char* {
      const auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    });
    ASSERT_TRUE(choice) << choice.error();
    ASSERT_EQ(choice->has_value(), c.shown.has_value());
    if (*choice) {
      EXPECT_EQ((*choice)->shown, *c.shown);
      EXPECT_EQ((*choice)->variable, c.variable);
    }
  }
  const ProxyChoice secret{"http://bob:pa%3Ass@p:1", "http://p:1", "https_proxy", "bob:pa%3Ass"};
  EXPECT_EQ(without_credentials("CONNECT via http://bob:pa%3Ass@p:1 with pa:ss and pa%3Ass", secret),
            "CONNECT via http://p:1 with *** and ***");
}

TEST(ProxyFor, RefusesAUrlLibcurlCouldNotUseNamingTheVariableAndTheMend) {
  const std::string password = "s3cret";
  struct Case {
    std::string value;
    std::string why;
  };
  const Case cases[] = {
      {"http://bob:s3@cret@proxy.example:3128",
       "the proxy URL in https_proxy has a raw \"@\" in its credentials ('http://***@proxy.example:3128'); "
       "percent-encode \"@\" as %40"},
      {"http://bob:s3cret%0d%0aX-Injected:%201@proxy.example:3128",
       "the proxy URL in https_proxy has credentials that decode to a control character "
       "('http://***@proxy.example:3128'); remove it (%00 to %1F, %7F)"},
      {"http://bob%0a:s3cret@proxy.example",
       "the proxy URL in https_proxy has credentials that decode to a control character "
       "('http://***@proxy.example:1080'); remove it (%00 to %1F, %7F)"},
      {"http://bob:s3 cret@proxy.example:3128",
       "the proxy URL in https_proxy cannot be read (Bad password) "
       "('http://***@proxy.example:3128'); percent-encode what a URL cannot hold (a space as %20, \"@\" as %40)"},
      {"http://proxy example:3128",
       "the proxy URL in https_proxy cannot be read (Bad hostname) ('http://proxy example:3128'); percent-encode "
       "what a URL cannot hold (a space as %20, \"@\" as %40)"},
      {"ftp://bob:s3cret@proxy.example:21",
       "the proxy URL in https_proxy has a scheme libcurl takes for no proxy (ftp) ('ftp://***@proxy.example:21'); "
       "use http://, https://, socks4://, socks4a://, socks5:// or socks5h://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto choice = proxy_for("https://g.example", [&](const char* name) -> const char* {
      return std::string_view(name) == "https_proxy" ? c.value.c_str() : nullptr;
    });
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error(), c.why);
    EXPECT_EQ(choice.error().find(password), std::string::npos);
  }
  // Encoded, the same characters are fine.
  const auto encoded = proxy_for("https://g.example", [](const char* name) -> const char* {
    return std::string_view(name) == "https_proxy" ? "http://bob:s3%40cr%20et@proxy.example:3128" : nullptr;
  });
  ASSERT_TRUE(encoded) << encoded.error();
  ASSERT_TRUE(*encoded);
  EXPECT_EQ((*encoded)->shown, "http://proxy.example:3128");
}

// One request to an https origin through `proxy_url`, trusting `extra_root`.
Result<RawResponse> post_through(const std::string& proxy_url, const std::string& extra_root = "") {
  Settings settings;
  if (!extra_root.empty()) {
    settings.roots = TrustedRoots::with_extra(PUBLIC_ROOTS, extra_root).value();
  }
  settings.environment = [proxy_url](const char* name) -> const char* {
    return std::string_view(name) == "https_proxy" ? proxy_url.c_str() : nullptr;
  };
  ClientBuilder builder("k");
  builder.base_url("https://gateway.invalid");
  builder.transport(std::make_shared<CurlTransport>(std::move(settings)));
  const Client client = *std::move(builder).build();
  return test::post(client);
}

HttpErrorCode code_of(const Result<RawResponse>& result) {
  return result ? HttpErrorCode::other : std::get<Error::Http>(result.error().value).code;
}

TEST(ProxyFor, AFailingProxyIsAProxyErrorAndItsOwnCertificateMeetsTheSameRoots) {
  testing_support::RawServer refusing;
  refusing.push({"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
  const auto refused = post_through(refusing.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused), HttpErrorCode::proxy);

  // An https proxy whose certificate only SSL_CERT_FILE would vouch for: refused before any CONNECT.
  const auto identity = testing_support::make_self_signed({}, {"127.0.0.1"});
  testing_support::FakeGateway proxy(identity);
  testing_support::TempDir dir;
  testing_support::write_file(dir.path() + "/proxy.pem", identity.cert_pem);
  setenv("SSL_CERT_FILE", (dir.path() + "/proxy.pem").c_str(), 1);
  const auto untrusted = post_through("https://127.0.0.1:" + std::to_string(proxy.port()));
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(code_of(untrusted), HttpErrorCode::tls_verification) << test::text_of(untrusted);
  EXPECT_EQ(proxy.request_count(), 0u);
}

}  // namespace
}  // namespace keltram_sdk::transport
