#include <atomic>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support.hpp"

// A request and a response record with the encode/decode overloads
// post_json_with_idempotency finds by argument-dependent lookup.
namespace probe {

struct Ping {
  std::string json = "{}";
};
struct Pong {
  std::string body;
};

inline void encode(std::string& out, const Ping& ping) { out = ping.json; }

inline tl::expected<Pong, std::string> decode(std::type_identity<Pong>, const std::shared_ptr<std::string>& body) {
  if (body->starts_with(R"({"ok")")) {
    return Pong{*body};
  }
  return tl::make_unexpected(std::string("missing field `ok` at line 1 column 2"));
}

}  // namespace probe

namespace keltram_sdk {
namespace {

using testing_support::Answer;
using testing_support::Fault;
using testing_support::FakeGateway;
using testing_support::HeaderList;

using PongResult = Result<std::pair<probe::Pong, ResponseMeta>>;

PongResult call(const Client& client, std::string path = "/oru/v1/chat") {
  // The operation keeps references to its arguments until it completes.
  const probe::Ping ping;
  return test::run([&] { return post_json_with_idempotency<probe::Pong>(client, path, ping); });
}

std::string text_of(const PongResult& result) {
  return result ? "ok: " + result->first.body : to_string(result.error());
}

const std::regex UUID_V4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(Request, SendsExactlyTheFixedAndPerRequestHeaders) {
  FakeGateway gateway;
  gateway.push(Answer::json(200, R"({"ok":1})",
                            {{"X-ORU-Request-Id", "req-9"}, {"x-oru-model", "grok"}, {"X-ORU-Cost-Ticks", "-5"},
                             {"X-ORU-Balance-After", "+7"}}));
  const Client client = test::client_of(gateway, [](ClientBuilder& b) {
    b.extra_header("X-Trace", "a")
        .extra_header("Content-Type", "text/plain")
        .extra_header("X-Other", "1")
        .extra_header("x-trace", "b")
        .extra_header("Idempotency-Key", "mine")
        .app("zelto-oru");
  });

  const PongResult result = call(client);
  ASSERT_TRUE(result) << text_of(result);
  EXPECT_EQ(result->first.body, R"({"ok":1})");
  EXPECT_EQ(result->second.request_id, "req-9");
  EXPECT_EQ(result->second.model, "grok");
  EXPECT_EQ(result->second.cost_ticks, -5);
  EXPECT_EQ(result->second.balance_after, 7);

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/oru/v1/chat");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.body, "{}");
  const std::string key = request.header("Idempotency-Key").value_or("");
  EXPECT_TRUE(std::regex_match(key, UUID_V4)) << key;
  const HeaderList want = {
      {"Host", "127.0.0.1:" + std::to_string(gateway.port())},
      {"Accept", "*/*"},
      {"Accept-Encoding", "gzip"},
      {"Authorization", "Bearer k"},
      {"X-API-Key", "k"},
      {"x-trace", "b"},
      {"content-type", "application/json"},
      {"x-other", "1"},
      {"idempotency-key", key},
      {"x-keltram-app", "zelto-oru"},
      {"Content-Length", "2"},
  };
  EXPECT_EQ(request.headers, want);
}

TEST(Request, AnEmptyKeyIsSentAsItIs) {
  FakeGateway gateway;
  gateway.push(Answer::json(200, R"({"ok":1})"));
  ClientBuilder builder("");
  builder.base_url(gateway.url());
  const Client client = *std::move(builder).build();
  ASSERT_TRUE(call(client));
  const std::string head = gateway.requests().at(0).head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer \r\nX-API-Key:\r\n"), std::string::npos) << head;
}

TEST(Request, RetriesTransientStatusesWithTheSameKey) {
  FakeGateway gateway;
  gateway.push(Answer::json(503, "busy"));
  gateway.push(Answer::json(429, R"({"error":{"message":"slow down"}})"));
  gateway.push(Answer::json(502, ""));
  gateway.push(Answer::json(200, R"({"ok":2})"));
  const Client client = test::client_of(gateway);

  testing::internal::CaptureStderr();
  const PongResult result = call(client, "/oru/v1/images/generate");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_of(result), R"(ok: {"ok":2})");
  EXPECT_EQ(err,
            "[sdk] POST /oru/v1/images/generate returned 503 Service Unavailable, will retry\n"
            "[sdk] Retry 1/3 for POST /oru/v1/images/generate in 500ms\n"
            "[sdk] POST /oru/v1/images/generate returned 429 Too Many Requests, will retry\n"
            "[sdk] Retry 2/3 for POST /oru/v1/images/generate in 1000ms\n"
            "[sdk] POST /oru/v1/images/generate returned 502 Bad Gateway, will retry\n"
            "[sdk] Retry 3/3 for POST /oru/v1/images/generate in 2000ms\n");

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                              std::chrono::milliseconds(2000)};
  std::set<std::size_t> connections;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Idempotency-Key"), requests[0].header("Idempotency-Key"));
    EXPECT_EQ(requests[i].body, "{}");
    connections.insert(requests[i].connection);
    if (i > 0) {
      EXPECT_GE(requests[i].received - requests[i - 1].received, pauses[i - 1]) << "before attempt " << i;
    }
  }
  EXPECT_EQ(connections.size(), 4u) << "every retry goes out on a fresh connection";
}

TEST(Request, TheFourthTransientStatusIsTheError) {
  FakeGateway gateway;
  gateway.set_default(Answer::json(503, R"({"error":{"message":"overloaded","code":"busy"}})",
                                   {{"X-ORU-Request-Id", "r-503"}}));
  const Client client = test::client_of(gateway);

  testing::internal::CaptureStderr();
  const PongResult result = call(client, "/p");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_of(result), "oru: 503 busy: overloaded (request_id=r-503)");
  EXPECT_EQ(err,
            "[sdk] POST /p returned 503 Service Unavailable, will retry\n"
            "[sdk] Retry 1/3 for POST /p in 500ms\n"
            "[sdk] POST /p returned 503 Service Unavailable, will retry\n"
            "[sdk] Retry 2/3 for POST /p in 1000ms\n"
            "[sdk] POST /p returned 503 Service Unavailable, will retry\n"
            "[sdk] Retry 3/3 for POST /p in 2000ms\n");
  EXPECT_EQ(gateway.request_count(), 4u);
}

TEST(Request, OtherStatusesAndPermanentRefusalsAreNotRetried) {
  struct Case {
    int status;
    std::string body;
    std::string_view want;
    std::string_view err;
  };
  const Case cases[] = {
      {500, "upstream exploded", "oru: 500 Internal Server Error: upstream exploded", ""},
      {400, "overloaded, try later", "oru: 400 Bad Request: overloaded, try later", ""},
      {404, R"({"error":{"message":"no route"}})", "oru: 404 Not Found: no route", ""},
      {302, "", "oru: 302 Found: ", ""},
      {429, R"({"error":{"message":"refused","code":"Content_Policy_Violation"}})",
       "oru: 429 Content_Policy_Violation: refused",
       "[sdk] POST /p returned 429 Too Many Requests but error is permanent, not retrying\n"},
      {503, "SAFETY_BLOCK", "oru: 503 Service Unavailable: SAFETY_BLOCK",
       "[sdk] POST /p returned 503 Service Unavailable but error is permanent, not retrying\n"},
      {502, "upstream Status 400: prompt Rejected", "oru: 502 Bad Gateway: upstream Status 400: prompt Rejected",
       "[sdk] POST /p returned 502 Bad Gateway but error is permanent, not retrying\n"},
      {504, R"({"error":{"type":"invalid_request_error"}})", "oru: 504 invalid_request_error: "
                                                             R"({"error":{"type":"invalid_request_error"}})",
       "[sdk] POST /p returned 504 Gateway Timeout but error is permanent, not retrying\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeGateway gateway;
    gateway.push(Answer::json(c.status, c.body, {{"Location", "http://127.0.0.1:9/elsewhere"}}));
    gateway.set_default(Answer::json(200, R"({"ok":"retried"})"));
    const Client client = test::client_of(gateway);
    testing::internal::CaptureStderr();
    const PongResult result = call(client, "/p");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(text_of(result), c.want);
    EXPECT_EQ(gateway.request_count(), 1u);
  }
}

TEST(Request, TransportFailuresAreNeverRetried) {
  std::string url;
  {
    FakeGateway closed;
    url = closed.url();
  }
  ClientBuilder builder("k");
  builder.base_url(url);
  const Client client = *std::move(builder).build();
  testing::internal::CaptureStderr();
  const PongResult refused = call(client);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(text_of(refused).starts_with("oru: http error: ")) << text_of(refused);

  // After a 503, the next attempt is read by the gateway and then dropped:
  // the call ends there, and that attempt is not sent a third time.
  FakeGateway gateway;
  gateway.push(Answer::json(503, "busy"));
  gateway.push(Answer::close_without_answer());
  gateway.set_default(Answer::json(200, R"({"ok":"sent again"})"));
  testing::internal::CaptureStderr();
  const PongResult dropped = call(test::client_of(gateway), "/p");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[sdk] POST /p returned 503 Service Unavailable, will retry\n"
            "[sdk] Retry 1/3 for POST /p in 500ms\n");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(text_of(dropped).starts_with("oru: http error: ")) << text_of(dropped);
  EXPECT_EQ(gateway.request_count(), 2u);
}

TEST(Request, AnUnreadableBodyIsEmptyTextForErrorsAndAFailureForSuccesses) {
  FakeGateway gateway;
  Answer cut_503 = Answer::json(503, R"({"error":{"message":"content_policy"}})");
  cut_503.fault = Fault::CutBody;
  cut_503.cut_at = 12;
  gateway.push(cut_503);
  Answer cut_400 = Answer::json(400, R"({"error":{"message":"bad"}})");
  cut_400.fault = Fault::CutBody;
  cut_400.cut_at = 5;
  gateway.push(cut_400);
  const Client client = test::client_of(gateway);
  testing::internal::CaptureStderr();
  // A 503 with a body cut short is retried like any 503; the permanent words were never read.
  EXPECT_EQ(text_of(call(client, "/p")), "oru: 400 Bad Request: ");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[sdk] POST /p returned 503 Service Unavailable, will retry\n"
            "[sdk] Retry 1/3 for POST /p in 500ms\n");

  Answer cut_200 = Answer::json(200, R"({"ok":"long enough"})");
  cut_200.fault = Fault::CutBody;
  cut_200.cut_at = 6;
  gateway.push(cut_200);
  const PongResult cut = call(client, "/p");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(text_of(cut).starts_with("oru: http error: ")) << text_of(cut);
  EXPECT_EQ(gateway.request_count(), 3u);
}

TEST(Request, DecodeFailuresShowAPreviewOfWholeCharacters) {
  struct Case {
    std::string body;
    std::string preview;
  };
  const std::string long_body = "{" + std::string(998, 'x') + "}";
  const std::string split = std::string(299, 'a') + "\xc3\xa9" + "tail";  // é spans bytes 299 and 300
  const Case cases[] = {
      {"{}", "{}"},
      {long_body, long_body.substr(0, 300)},
      {split, std::string(299, 'a')},
      {std::string(298, 'a') + "\xc3\xa9" + "tail", std::string(298, 'a') + "\xc3\xa9"},
      {"{\xff\"a\":1}", "{\xef\xbf\xbd\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    FakeGateway gateway;
    gateway.push(Answer::json(200, c.body));
    testing::internal::CaptureStderr();
    const PongResult result = call(test::client_of(gateway), "/oru/v1/chat");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sdk] JSON decode error on /oru/v1/chat: missing field `ok` at line 1 column 2\n  body preview: " +
                  c.preview + "\n");
    EXPECT_EQ(text_of(result), "oru: json error: missing field `ok` at line 1 column 2");
  }
}

TEST(Request, SuccessfulBodiesArriveAsPaddedUtf8) {
  FakeGateway gateway;
  const std::string big(3 << 20, 'b');
  gateway.push(Answer::json(200, big));
  gateway.push(Answer::json(200, "ok \xff\xc3 end \xed\xa0\x80"));
  Answer zipped = Answer::json(200, std::string(100000, 'z'));
  zipped.gzip = true;
  gateway.push(zipped);
  const Client client = test::client_of(gateway);

  const auto sized = test::post(client);
  ASSERT_TRUE(sized) << test::text_of(sized);
  EXPECT_EQ(*sized->body, big);
  EXPECT_GE(sized->body->capacity(), sized->body->size() + 64);

  const auto mended = test::post(client);
  ASSERT_TRUE(mended);
  EXPECT_EQ(*mended->body, "ok \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_GE(mended->body->capacity(), mended->body->size() + 64);

  const auto unzipped = test::post(client);
  ASSERT_TRUE(unzipped);
  EXPECT_EQ(*unzipped->body, std::string(100000, 'z'));
  EXPECT_GE(unzipped->body->capacity(), unzipped->body->size() + 64);
}

TEST(Request, ManyConcurrentCallsShareOneClient) {
  FakeGateway gateway;
  Answer slow = Answer::json(200, R"({"ok":true})");
  slow.delay = std::chrono::milliseconds(100);
  gateway.set_default(slow);
  const Client client = test::client_of(gateway);
  constexpr int CALLS = 32;

  asio::thread_pool pool(2);
  std::atomic<int> succeeded{0};
  for (int i = 0; i < CALLS; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          const probe::Ping ping;  // a named local: g++ 12 mishandles temporaries across co_await
          const PongResult result = co_await post_json_with_idempotency<probe::Pong>(client, "/oru/v1/chat", ping);
          succeeded += result ? 1 : 0;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(succeeded, CALLS);
  std::set<std::string> keys;
  for (const auto& request : gateway.requests()) {
    keys.insert(request.header("Idempotency-Key").value_or(""));
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(CALLS));
}

}  // namespace
}  // namespace keltram_sdk
