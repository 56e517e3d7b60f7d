#include <atomic>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "support.hpp"

// A request and a response record with the encode/decode overloads
// test::post_record finds by argument-dependent lookup.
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
using testing_support::FakeGateway;
using testing_support::Fault;
using testing_support::HeaderList;

using PongResult = Result<std::pair<probe::Pong, ResponseMeta>>;

PongResult call(const Client& client, std::string path = "/oru/v1/chat", std::optional<std::string> job = {}) {
  // The operation reads the path until it completes.
  const probe::Ping ping;
  return test::run([&] {
    return test::post_record<probe::Pong>(client, path, ping, job ? IdempotencyKey(*job) : IdempotencyKey());
  });
}

// The first 32 hexadecimal digits of the SHA-256 of "{}", as sha256sum prints it.
constexpr std::string_view EMPTY_OBJECT_DIGEST = "44136fa355b3678a1146ad16f7e8649e";

std::string text_of(const PongResult& result) {
  return result ? "ok: " + result->first.body : to_string(result.error());
}

const std::regex UUID_V4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(Request, SendsExactlyTheFixedAndPerRequestHeaders) {
  FakeGateway gateway;
  gateway.push(Answer::json(200, R"({"ok":1})",
                            {{"X-ORU-Request-Id", "req-9"},
                             {"x-oru-model", "grok"},
                             {"X-ORU-Cost-Ticks", "-5"},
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

// A job's key is its name and the body's digest: the same request sends the
// same key on every run, another body under the same name another one; the
// caller learns what was sent. Without a name every call has a fresh key.
TEST(Request, AJobsKeyFollowsItsBody) {
  FakeGateway gateway;
  gateway.set_default(Answer::json(200, R"({"ok":1})"));
  const Client client = test::client_of(gateway);
  const auto send = [&](std::string body, IdempotencyKey key) {
    const auto result = test::run([&] { return post_body(client, "/oru/v1/chat", Transport::Body(body), key); });
    EXPECT_TRUE(result);
    return key.sent();
  };
  const std::string digest_a1 = "015abd7f5cc57a2dd94b7590f04ad808";  // sha256sum of {"a":1}
  EXPECT_EQ(send(R"({"a":1})", IdempotencyKey("run-7")), "run-7-" + digest_a1);
  EXPECT_EQ(send(R"({"a":1})", IdempotencyKey("run-7")), "run-7-" + digest_a1);
  EXPECT_EQ(send("{}", IdempotencyKey("run-7")), "run-7-" + std::string(EMPTY_OBJECT_DIGEST));
  const std::string fresh = send("{}", IdempotencyKey());
  EXPECT_TRUE(std::regex_match(fresh, UUID_V4)) << fresh;
  EXPECT_NE(send("{}", IdempotencyKey()), fresh);

  const auto refused = test::run(
      [&] { return post_body(client, "/oru/v1/chat", Transport::Body("{}"), IdempotencyKey("a\r\nX-Evil: 1")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "oru: 0 invalid_header: idempotency key contains invalid header characters");

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].header("Idempotency-Key"), "run-7-" + digest_a1);
  EXPECT_EQ(requests[2].header("Idempotency-Key"), "run-7-" + std::string(EMPTY_OBJECT_DIGEST));
  EXPECT_EQ(requests[3].header("Idempotency-Key"), fresh);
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

// Retries and idempotency keys, one scripted exchange per attempt.
TEST(Retry, FollowsTheRulesOverScriptedExchanges) {
  using T = test::ScriptedTransport;
  using std::chrono::milliseconds;
  const auto busy = [](const char* path, int attempt, std::string_view answered) {
    return fmt::format("[sdk] POST {} returned {}, will retry\n[sdk] Retry {}/3 for POST {} in {}ms\n", path, answered,
                       attempt, path, 500 << (attempt - 1));
  };
  const auto permanent = [](std::string_view answered) {
    return fmt::format("[sdk] POST /p returned {} but error is permanent, not retrying\n", answered);
  };
  const Headers elsewhere = {{"Location", "http://127.0.0.1:9/elsewhere"}};
  const T::Exchange overloaded =
      T::answer(503, R"({"error":{"message":"overloaded","code":"busy"}})", {{"X-ORU-Request-Id", "r-503"}});
  struct Case {
    std::string name;
    std::vector<T::Exchange> script;
    std::string want;
    std::string err;
    test::Pauses pauses;
    std::optional<std::string> key = std::nullopt;  // the job's name; none: a fresh key
    std::string path = "/p";
  };
  const Case cases[] = {
      {"transient statuses, then an answer",
       {T::answer(503, "busy"), T::answer(429, R"({"error":{"message":"slow down"}})"), T::answer(502, ""),
        T::answer(200, R"({"ok":2})")},
       R"(ok: {"ok":2})",
       busy("/oru/v1/images/generate", 1, "503 Service Unavailable") +
           busy("/oru/v1/images/generate", 2, "429 Too Many Requests") +
           busy("/oru/v1/images/generate", 3, "502 Bad Gateway"),
       {milliseconds(500), milliseconds(1000), milliseconds(2000)},
       std::nullopt,
       "/oru/v1/images/generate"},
      {"the fourth transient status is the error",
       {overloaded, overloaded, overloaded, overloaded, T::answer(200, R"({"ok":"fifth"})")},
       "oru: 503 busy: overloaded (request_id=r-503)",
       busy("/p", 1, "503 Service Unavailable") + busy("/p", 2, "503 Service Unavailable") +
           busy("/p", 3, "503 Service Unavailable"),
       {milliseconds(500), milliseconds(1000), milliseconds(2000)}},
      {"a job's key is kept on every attempt",
       {T::answer(504, ""), T::answer(200, R"({"ok":3})")},
       R"(ok: {"ok":3})",
       busy("/p", 1, "504 Gateway Timeout"),
       {milliseconds(500)},
       "mine-1"},
      {"500",
       {T::answer(500, "upstream exploded", elsewhere)},
       "oru: 500 Internal Server Error: upstream exploded",
       "",
       {}},
      {"400 with words of a transient refusal",
       {T::answer(400, "overloaded, try later", elsewhere)},
       "oru: 400 Bad Request: overloaded, try later",
       "",
       {}},
      {"404",
       {T::answer(404, R"({"error":{"message":"no route"}})", elsewhere)},
       "oru: 404 Not Found: no route",
       "",
       {}},
      {"302", {T::answer(302, "", elsewhere)}, "oru: 302 Found: ", "", {}},
      {"429 content policy",
       {T::answer(429, R"({"error":{"message":"refused","code":"Content_Policy_Violation"}})", elsewhere)},
       "oru: 429 Content_Policy_Violation: refused",
       permanent("429 Too Many Requests"),
       {}},
      {"503 safety block",
       {T::answer(503, "SAFETY_BLOCK", elsewhere)},
       "oru: 503 Service Unavailable: SAFETY_BLOCK",
       permanent("503 Service Unavailable"),
       {}},
      {"502 upstream rejection",
       {T::answer(502, "upstream Status 400: prompt Rejected", elsewhere)},
       "oru: 502 Bad Gateway: upstream Status 400: prompt Rejected",
       permanent("502 Bad Gateway"),
       {}},
      {"504 invalid request",
       {T::answer(504, R"({"error":{"type":"invalid_request_error"}})", elsewhere)},
       R"(oru: 504 invalid_request_error: {"error":{"type":"invalid_request_error"}})",
       permanent("504 Gateway Timeout"),
       {}},
      {"no answer",
       {T::no_answer("Couldn't connect to server")},
       "oru: http error: Couldn't connect to server",
       "",
       {}},
      {"no answer after a transient status",
       {T::answer(503, "busy"), T::no_answer("connection closed before an answer arrived"),
        T::answer(200, R"({"ok":"sent again"})")},
       "oru: http error: connection closed before an answer arrived",
       busy("/p", 1, "503 Service Unavailable"),
       {milliseconds(500)}},
      // The permanent words of a body that could not be read were never read.
      {"unreadable error bodies are empty text",
       {T::unreadable(503, "transfer closed"), T::unreadable(400, "transfer closed")},
       "oru: 400 Bad Request: ",
       busy("/p", 1, "503 Service Unavailable"),
       {milliseconds(500)}},
      {"an unreadable answer body is a failure",
       {T::unreadable(200, "transfer closed with 13 bytes remaining to read"), T::answer(200, R"({"ok":4})")},
       "oru: http error: transfer closed with 13 bytes remaining to read",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = std::make_shared<T>(c.script);
    ClientBuilder builder("k");
    builder.base_url("http://gateway.test").allow_insecure_http().transport(wire);
    const Client client = *std::move(builder).build();
    testing::internal::CaptureStderr();
    const PongResult result = call(client, c.path, c.key);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(text_of(result), c.want);
    EXPECT_EQ(wire->pauses(), c.pauses);

    const auto sent = wire->sent();
    ASSERT_EQ(sent.size(), c.pauses.size() + 1);
    const std::string key = c.key ? *c.key + "-" + std::string(EMPTY_OBJECT_DIGEST) : sent[0].headers.at(3).second;
    if (!c.key) {
      EXPECT_TRUE(std::regex_match(key, UUID_V4)) << key;
    }
    const Headers headers = {{"Authorization", "Bearer k"},
                             {"X-API-Key", "k"},
                             {"Content-Type", "application/json"},
                             {"Idempotency-Key", key}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i].url, "http://gateway.test" + c.path);
      EXPECT_EQ(sent[i].headers, headers);
      EXPECT_EQ(sent[i].body, "{}");
      EXPECT_EQ(sent[i].fresh_connection, i > 0) << "a retry opens a fresh connection";
    }
  }
}

// The same rules over the real wire, minus the pauses' waiting.
TEST(Request, RetriesGoOutOnFreshConnectionsWithTheSameKey) {
  FakeGateway gateway;
  gateway.push(Answer::json(503, "busy"));
  gateway.push(Answer::json(429, R"({"error":{"message":"slow down"}})"));
  gateway.push(Answer::json(502, ""));
  gateway.push(Answer::json(200, R"({"ok":2})"));
  auto wire = std::make_shared<test::UnpausedCurlTransport>();
  const Client client = test::client_of(gateway, [&](ClientBuilder& b) { b.transport(wire); });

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
  const test::Pauses pauses = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                               std::chrono::milliseconds(2000)};
  EXPECT_EQ(wire->pauses(), pauses);

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 4u);
  std::set<std::size_t> connections;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Idempotency-Key"), requests[0].header("Idempotency-Key"));
    EXPECT_EQ(requests[i].body, "{}");
    connections.insert(requests[i].connection);
  }
  EXPECT_EQ(connections.size(), 4u) << "every retry goes out on a fresh connection";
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
  const PongResult dropped = call(
      test::client_of(gateway, [](ClientBuilder& b) { b.transport(std::make_shared<test::UnpausedCurlTransport>()); }),
      "/p");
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
  const Client client =
      test::client_of(gateway, [](ClientBuilder& b) { b.transport(std::make_shared<test::UnpausedCurlTransport>()); });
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
          const probe::Ping
              ping;  // a named local: g++ 12 may destroy a temporary passed to co_await twice (GCC bug 98401)
          const PongResult result = co_await test::post_record<probe::Pong>(client, "/oru/v1/chat", ping);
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
