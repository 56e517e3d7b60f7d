/*
 * Builds clients from keys, headers, app names and origins, and checks either the refusal or the
 * settings that the finished client holds. Refusals are compared twice, by their full text and by
 * their ConfigErrorCode, so that neither can drift unnoticed. For successful builds, inner_of
 * opens the client to show the stored headers, bearer value and base URL. A separate last test
 * feeds header lists to parse_response_meta and checks which values it takes and what it falls
 * back to.
 */
#include <keltram_sdk/client.hpp>

#include <gtest/gtest.h>

#include "client_inner.hpp"
#include "response_meta.hpp"

namespace keltram_sdk {
namespace {

// Rows fill the fields by position, so changing their order changes what each row means. want is a
// view: whatever text it points to must outlive the table, which is why bad_key is declared ahead
// of it.
struct BuildCase {
  std::string key;
  Headers extra;
  // Left empty, app() is not called at all, which differs from calling it with an empty name.
  std::optional<std::string> app;
  std::string_view want;  // the error's text; empty when the build succeeds
};

// Adds the headers in list order and the app name after them. The order matters to the rows with
// more than one bad value, since the first failing one decides the error.
Result<Client> build(const BuildCase& c) {
  ClientBuilder builder(c.key);
  for (const auto& [name, value] : c.extra) {
    builder.extra_header(name, value);
  }
  if (c.app) {
    builder.app(*c.app);
  }
  return std::move(builder).build();
}

TEST(ClientBuilder, BuildChecksKeyThenEachHeaderInOrder) {
  const std::string bad_key = "oru: 0 invalid_api_key: API key contains invalid header characters";
  // A key may be empty and may hold tabs and bytes from 0x80 up; the other control characters
  // tried and 0x7f are refused. The NUL row passes its length, as the literal would otherwise end
  // after "a". "Authorization " with its trailing blank is refused as a malformed name, not as a
  // reserved one. In the last row X-Bad is reported although the app name is bad too, so the extra
  // headers are checked before it.
  const BuildCase cases[] = {
      {"", {}, {}, ""},
      {"sk\t\x80\xff~ ", {}, {}, ""},
      {"a\nb", {}, {}, bad_key},
      {"a\rb", {}, {}, bad_key},
      {std::string("a\0b", 3), {}, {}, bad_key},
      {"a\x7f", {}, {}, bad_key},
      {"a\x1f", {}, {}, bad_key},
      // The key is looked at before any header.
      {"a\n", {{"Authorization", "x"}}, {}, bad_key},
      {"k",
       {{"AUTHORIZATION", "x"}},
       {},
       "oru: 0 invalid_header: header 'AUTHORIZATION' is reserved by the SDK "
       "and cannot be overridden via extra_header"},
      {"k",
       {{"X-Api-Key", "x"}},
       {},
       "oru: 0 invalid_header: header 'X-Api-Key' is reserved by the SDK "
       "and cannot be overridden via extra_header"},
      {"k",
       {{"Authorization ", "x"}},
       {},
       "oru: 0 invalid_header: invalid header name 'Authorization ': "
       "invalid HTTP header name"},
      {"k", {{"", "x"}}, {}, "oru: 0 invalid_header: invalid header name '': invalid HTTP header name"},
      {"k", {{"X:Y", "x"}}, {}, "oru: 0 invalid_header: invalid header name 'X:Y': invalid HTTP header name"},
      {"k",
       {{"X-\xc3\xa9", "x"}},
       {},
       "oru: 0 invalid_header: invalid header name 'X-\xc3\xa9': "
       "invalid HTTP header name"},
      {"k", {{"!#$%&'*+-.^_`|~09azAZ", "\t\x80 v"}}, {}, ""},
      {"k",
       {{"X-Trace", "a\nb"}},
       {},
       "oru: 0 invalid_header: invalid header value for 'X-Trace': "
       "failed to parse header value"},
      {"k",
       {},
       "zelto\n",
       "oru: 0 invalid_header: invalid header value for 'X-Keltram-App': "
       "failed to parse header value"},
      // The first failing pair in list order decides.
      {"k",
       {{"Bad Name", "v"}, {"X-API-KEY", "v"}},
       {},
       "oru: 0 invalid_header: invalid header name 'Bad Name': "
       "invalid HTTP header name"},
      {"k",
       {{"x-api-key", "v"}, {"Bad Name", "v"}},
       {},
       "oru: 0 invalid_header: header 'x-api-key' is reserved "
       "by the SDK and cannot be overridden via extra_header"},
      {"k",
       {{"X-Ok", "v"}, {"X-Bad", "\x7f"}},
       "a\n",
       "oru: 0 invalid_header: invalid header value for 'X-Bad': "
       "failed to parse header value"},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.key + " / " + (c.extra.empty() ? "" : c.extra.front().first));
    const auto built = build(c);
    // Empty text stands for success, since a refusal has a text of its own.
    if (c.want.empty()) {
      EXPECT_TRUE(built) << to_string(built.error());
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(to_string(built.error()), c.want);
    }
  }
}

TEST(ClientBuilder, EachRefusalIsAConfigErrorThatNamesTheSetting) {
  const auto with_url = [](std::string url) { return ClientBuilder("k").base_url(std::move(url)); };
  const auto with_header = [](std::string name, std::string value) {
    return ClientBuilder("k").extra_header(std::move(name), std::move(value));
  };
  // Holds a ready builder rather than its inputs, because each row sets something different.
  struct Case {
    ClientBuilder builder;
    ConfigErrorCode want;
  };
  // Not const, because the loop moves each builder out to build it. The X-Large value alone is
  // 262144 bytes, just at the limit, but the 7 bytes of its name count as well and make 262151.
  Case cases[] = {
      {ClientBuilder(std::string(256 * 1024 + 1, 'k')), ConfigErrorCode::api_key_too_large},
      {ClientBuilder("a\nb"), ConfigErrorCode::api_key_invalid_character},
      {with_url(""), ConfigErrorCode::base_url_empty},
      {with_url("https://gate way.example"), ConfigErrorCode::base_url_invalid_character},
      {with_url("ftp://gateway.example"), ConfigErrorCode::base_url_scheme},
      {with_url("https://token@gateway.example"), ConfigErrorCode::base_url_user_info},
      {with_url("https:///v1"), ConfigErrorCode::base_url_no_host},
      {with_url("http://gateway.example"), ConfigErrorCode::base_url_plaintext},
      {with_url("https://[::1"), ConfigErrorCode::base_url_host},
      {with_url("https://gateway.example:99999"), ConfigErrorCode::base_url_port},
      {with_url("https://gateway.example#top"), ConfigErrorCode::base_url_query},
      {with_header("X-API-Key", "v"), ConfigErrorCode::header_reserved},
      {with_header("Host", "v"), ConfigErrorCode::header_framing},
      {with_header("Proxy-Authorization", "v"), ConfigErrorCode::header_framing},
      {with_header("X-Large", std::string(256 * 1024, 'v')), ConfigErrorCode::headers_too_large},
      {with_header("Bad Name", "v"), ConfigErrorCode::header_name},
      {with_header("X-Bad", "\x7f"), ConfigErrorCode::header_value},
      {ClientBuilder("k").extra_root_certificate("not a certificate"), ConfigErrorCode::root_certificate},
  };
  for (Case& c : cases) {
    // Traced as a number, since a scoped enum has no stream output of its own.
    SCOPED_TRACE(static_cast<int>(c.want));
    const auto built = std::move(c.builder).build();
    ASSERT_FALSE(built);
    // get_if gives null when the error is of another kind, and the assertion below stops the test
    // before it is dereferenced.
    const auto* config = std::get_if<Error::Config>(&built.error().value);
    ASSERT_NE(config, nullptr) << to_string(built.error());
    EXPECT_EQ(config->code, c.want) << to_string(built.error());
  }
}

TEST(ClientBuilder, ExtraHeadersReplaceInPlaceAndTheAppHeaderComesLast) {
  const auto built = build(
      {"key", {{"X-Trace", "a"}, {"X-Keltram-App", "theirs"}, {"X-Other", "1"}, {"x-trace", "b"}}, "zelto-oru", ""});
  ASSERT_TRUE(built);
  const ClientInner& inner = inner_of(*built);
  // Names are stored in lower case, and a later value takes over the earlier one's place.
  // "x-trace" thus turns from "a" to "b" in the first slot, and the app name, applied after all
  // extra headers, overrides "theirs" but stays in the second slot.
  const Headers want = {{"x-trace", "b"}, {"x-keltram-app", "zelto-oru"}, {"x-other", "1"}};
  EXPECT_EQ(inner.extra_headers, want);
  EXPECT_EQ(inner.bearer, "Bearer key");
  // No origin was set, so this is the default one.
  EXPECT_EQ(inner.base_url, "https://api.keltram.ai");
}

TEST(ClientBuilder, BuildsFromANamedBuilderAndSurvivesAssigningItselfThroughTheChain) {
  ClientBuilder builder("key");
  builder.base_url("https://gateway.example/").app("first");
  // A named builder is copied: it builds again, and goes on being changed.
  const auto one = builder.build();
  ASSERT_TRUE(one) << to_string(one.error());
  builder.app("second");
  const auto two = builder.build();
  ASSERT_TRUE(two) << to_string(two.error());
  // The first client keeps "first" although the builder was changed afterwards, so a built client
  // doesn't follow its builder.
  EXPECT_EQ(inner_of(*one).extra_headers, (Headers{{"x-keltram-app", "first"}}));
  EXPECT_EQ(inner_of(*two).extra_headers, (Headers{{"x-keltram-app", "second"}}));
  EXPECT_EQ(inner_of(*two).base_url, "https://gateway.example");

  // Through the && setters a builder is moved into itself: it keeps every setting.
  builder = std::move(builder).extra_header("X-Team", "blue");
  const auto three = std::move(builder).build();
  ASSERT_TRUE(three) << to_string(three.error());
  // Checks the origin, the key and the headers in turn, because moving a standard string or vector
  // into itself may leave it empty. x-team stands before the app header although the app name was
  // set earlier: that header is put in after the extra ones.
  EXPECT_EQ(inner_of(*three).base_url, "https://gateway.example");
  EXPECT_EQ(inner_of(*three).bearer, "Bearer key");
  EXPECT_EQ(inner_of(*three).extra_headers, (Headers{{"x-team", "blue"}, {"x-keltram-app", "second"}}));

  // An origin emptied by mistake is named as empty, not as a wrong scheme.
  const auto empty = ClientBuilder("key").base_url("").build();
  ASSERT_FALSE(empty);
  EXPECT_EQ(to_string(empty.error()),
            "oru: 0 invalid_base_url: base URL is empty; it must be an https:// URL, or http:// to a loopback host "
            "(127.0.0.0/8, [::1], localhost)");
}

TEST(ResponseMeta, ReadsFirstUsableValues) {
  struct Case {
    std::string_view cost;
    std::int64_t want;
  };
  // The range is that of a signed 64-bit integer, with one optional sign and digits to the very
  // end. A value one past either limit gives 0 instead of being clamped, and so do blanks,
  // fractions and a lone sign.
  const Case cases[] = {
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"+9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
      {"12a", 0},
      {"1.5", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"+-1", 0},
      {" 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cost);
    // Both number headers get the same text, so each row checks both fields, and the differing
    // letter case shows that names are matched without regard to it.
    const ResponseMeta meta =
        parse_response_meta({{"x-oru-cost-ticks", std::string(c.cost)}, {"X-ORU-Balance-After", std::string(c.cost)}});
    EXPECT_EQ(meta.cost_ticks, c.want);
    EXPECT_EQ(meta.balance_after, c.want);
  }

  // Of two equal names the first value counts: the id is not "second", and the cost is 12, not 13.
  // A tab, a blank and '~' are accepted in a text value, whereas bytes outside ASCII make the
  // model empty.
  const ResponseMeta meta = parse_response_meta({{"X-Other", "x"},
                                                 {"x-oru-request-id", "req\t1 ~"},
                                                 {"X-ORU-Request-Id", "second"},
                                                 {"X-ORU-Model", "gr\xc3\xb6k"},
                                                 {"X-ORU-Cost-Ticks", "12"},
                                                 {"X-ORU-Cost-Ticks", "13"}});
  EXPECT_EQ(meta.request_id, "req\t1 ~");
  EXPECT_EQ(meta.model, "");
  EXPECT_EQ(meta.cost_ticks, 12);
  EXPECT_EQ(meta.balance_after, 0);

  // Absent headers give empty texts and zeros, the same as unreadable ones, so a cost of 0 doesn't
  // tell a caller which it was.
  const ResponseMeta none = parse_response_meta({});
  EXPECT_EQ(none.request_id, "");
  EXPECT_EQ(none.model, "");
  EXPECT_EQ(none.cost_ticks, 0);
  EXPECT_EQ(none.balance_after, 0);
  EXPECT_EQ(parse_response_meta({{"X-ORU-Model", "m\x7f"}}).model, "");
  EXPECT_EQ(parse_response_meta({{"X-ORU-Model", "grok-2"}}).model, "grok-2");
}

}  // namespace
}  // namespace keltram_sdk
