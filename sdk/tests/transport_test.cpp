/*
 * Posts to fake gateways and a raw byte server, then checks both the outcome the caller sees and
 * what the gateway counted and received. Most tests go through a built client; those that need a
 * body limit or a URL the builder refuses drive CurlTransport directly. Pushed answers are used up
 * in order and the default answer serves after them, so pushes must line up with the posts that
 * follow. Request counts matter as much as results, because they reveal a followed redirect, a
 * silent resend or a request sent after a refused handshake. The tests of body pieces need no
 * network, apart from the last, which sends such a body whole.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/process.hpp>
#include <testing/raw_server.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/json_string.hpp>

#include "support.hpp"
#include "wire/curl/transport.hpp"

namespace keltram_sdk {
namespace {

using testing_support::Answer;
using testing_support::FakeGateway;
using testing_support::Fault;
using namespace std::chrono_literals;

// Checks for failure before touching the error, so it can be called on any result. `http_code`
// needs this to have held.
bool is_http_error(const Result<RawResponse>& result) {
  return !result && std::holds_alternative<Error::Http>(result.error().value);
}

// Requires a failure that holds Error::Http; std::get throws on any other kind.
HttpErrorCode http_code(const Result<RawResponse>& result) { return std::get<Error::Http>(result.error().value).code; }

TEST(Transport, AHeldAnswerBlocksNoWorker) {
  FakeGateway gateway;
  Answer held = Answer::json(200, "{}");
  // At 20 ms a tick, a wait of 1000 ms has room for about 50 ticks. The test asks for only 10,
  // which leaves slack for a busy machine.
  held.delay = 1000ms;
  gateway.push(held);
  const Client client = test::client_of(gateway);

  // One thread only: if waiting for the answer blocked it, the ticker could not tick.
  asio::io_context io;
  std::atomic<bool> done{false};
  int ticks = 0;
  // Starts below any real count, so the final check fails if the post never gets as far as setting
  // it.
  int ticks_while_waiting = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        // io.run() returns only when both coroutines have ended, so the ticker has to stop once
        // the post sets `done`.
        while (!done) {
          timer.expires_after(20ms);
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  Result<RawResponse> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Counted from the moment the post starts, so earlier ticks do not help the check pass.
        const int before = ticks;
        result = co_await post_body(client, "/oru/v1/chat", Transport::Body("{}"), IdempotencyKey());
        ticks_while_waiting = ticks - before;
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(test::text_of(result), "ok: {}");
  EXPECT_GE(ticks_while_waiting, 10);
}

TEST(Transport, TrustsOnlyTheCompiledInRootsAndTheExtraOne) {
  // Self-signed, so the same certificate is both what the gateway presents and, further down, the
  // extra root that makes it trusted.
  const auto identity = testing_support::make_self_signed({}, {"127.0.0.1"});
  FakeGateway gateway(identity);
  gateway.set_default(Answer::json(200, "{}"));
  testing_support::TempDir dir;
  const std::string cert_file = dir.path() + "/gateway.pem";
  testing_support::write_file(cert_file, identity.cert_pem);

  // Neither the system's store nor SSL_CERT_FILE/SSL_CERT_DIR is consulted.
  setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  // The client is built and used while both variables are set, so reading them at either moment
  // would let the connection through and fail the test. They are removed straight afterwards to
  // keep them out of later tests.
  const auto untrusted = test::post(test::client_of(gateway));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(is_http_error(untrusted)) << test::text_of(untrusted);
  EXPECT_TRUE(test::text_of(untrusted).starts_with("oru: http error: ")) << test::text_of(untrusted);
  EXPECT_EQ(http_code(untrusted), HttpErrorCode::tls_verification);
  // The handshake has to fail before any HTTP is sent. The count is still 0 here, which is why the
  // trusted post below brings it to exactly 1.
  EXPECT_EQ(gateway.request_count(), 0u);

  const Client trusting =
      test::client_of(gateway, [&](ClientBuilder& b) { b.extra_root_certificate(identity.cert_pem); });
  EXPECT_EQ(test::text_of(test::post(trusting)), "ok: {}");
  EXPECT_EQ(gateway.request_count(), 1u);

  // Trusted, but made out to another name than the one in the URL.
  const auto elsewhere = testing_support::make_self_signed({"gateway.test"}, {});
  FakeGateway misnamed(elsewhere);
  const auto refused =
      test::post(test::client_of(misnamed, [&](ClientBuilder& b) { b.extra_root_certificate(elsewhere.cert_pem); }));
  EXPECT_TRUE(is_http_error(refused)) << test::text_of(refused);
  EXPECT_EQ(http_code(refused), HttpErrorCode::tls_verification);
  EXPECT_EQ(misnamed.request_count(), 0u);
}

TEST(Transport, RedirectsAreAnswersNotDirections) {
  FakeGateway elsewhere;
  // The target would answer 200, so a followed redirect would show up both as "ok: {}" and in its
  // request count.
  elsewhere.set_default(Answer::json(200, "{}"));
  FakeGateway gateway;
  for (int status : {301, 302, 307, 308}) {
    gateway.push(Answer::json(status, "", {{"Location", elsewhere.url() + "/oru/v1/chat"}}));
  }
  const Client client = test::client_of(gateway);
  EXPECT_EQ(test::text_of(test::post(client)), "oru: 301 Moved Permanently: ");
  EXPECT_EQ(test::text_of(test::post(client)), "oru: 302 Found: ");
  EXPECT_EQ(test::text_of(test::post(client)), "oru: 307 Temporary Redirect: ");
  EXPECT_EQ(test::text_of(test::post(client)), "oru: 308 Permanent Redirect: ");
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(Transport, LargeRequestBodiesGoOutAtOnce) {
  FakeGateway gateway;
  gateway.push(Answer::json(200, "{}"));
  const Client client = test::client_of(gateway);
  // 2 MiB, or 2,097,152 bytes; the quotes put at both ends turn the run of x into a valid JSON
  // string.
  std::string body(2 << 20, 'x');
  body.front() = '"';
  body.back() = '"';
  EXPECT_EQ(test::text_of(test::post(client, "/oru/v1/images/edit", body)), "ok: {}");
  const auto request = gateway.requests().at(0);
  // For large HTTP/1.1 bodies libcurl by default sends "Expect: 100-continue" and holds the body
  // back for a while, waiting for the server's go-ahead.
  EXPECT_EQ(request.header_count("Expect"), 0u);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(request.body, body);
}

TEST(Transport, FailuresAreHttpErrorsAndTheNextRequestSucceeds) {
  struct Case {
    std::string_view what;
    Answer answer;
    HttpErrorCode code;
  };
  using enum HttpErrorCode;
  // The delay of 10 s is far beyond the client's timeout of 1 s set below, so this case ends by
  // timeout and not by an answer.
  Answer slow = Answer::json(200, "{}");
  slow.delay = 10s;
  Answer cut = Answer::json(200, R"({"data":"0123456789"})");
  cut.fault = Fault::CutBody;
  cut.cut_at = 9;
  const Answer bad_gzip = Answer::json(200, "this is not gzip", {{"Content-Encoding", "gzip"}});
  // A gzip body that stops early is expected to count as `other`, like a plain one cut short;
  // `content_coding` is for bytes that are not gzip at all.
  Answer cut_gzip = Answer::json(200, std::string(5000, 'z'));
  cut_gzip.gzip = true;
  cut_gzip.fault = Fault::CutBody;
  cut_gzip.cut_at = 20;
  // `connect` is expected where the connection ends before a whole status line has come, `other`
  // where something arrived but broke the protocol or stopped early. In the last two cases "zz" is
  // no hexadecimal chunk size, and "10" announces 16 bytes of which only 2 follow.
  const Case cases[] = {
      {"timeout", slow, timeout},
      {"body cut short", cut, other},
      {"broken gzip", bad_gzip, content_coding},
      {"gzip cut short", cut_gzip, other},
      {"no answer", Answer::close_without_answer(), connect},
      {"truncated status line", Answer::raw_bytes("HTTP/1.1 20"), connect},
      {"not HTTP", Answer::raw_bytes("hello\r\n\r\n"), other},
      {"bad chunking", Answer::raw_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"),
       other},
      {"chunks cut short", Answer::raw_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{}"), other},
  };
  FakeGateway gateway;
  gateway.set_default(Answer::json(200, R"({"fine":true})"));
  const Client client = test::client_of(gateway, [](ClientBuilder& b) { b.timeout(1s); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pushed just before use: the first post takes the bad answer and the second gets the default.
    // The client is shared by all cases, so a failure that left it unusable would show in the
    // second post.
    gateway.push(c.answer);
    const auto failed = test::post(client);
    ASSERT_TRUE(is_http_error(failed)) << test::text_of(failed);
    EXPECT_EQ(http_code(failed), c.code) << test::text_of(failed);
    EXPECT_EQ(test::text_of(test::post(client)), R"(ok: {"fine":true})");
  }
  // Two requests for each of the 9 cases make 18; a hidden retry after a failure would raise the
  // count.
  EXPECT_EQ(gateway.request_count(), 2 * std::size(cases));
}

TEST(Transport, OnlyHttpAndHttpsUrlsAreFetched) {
  // The builder refuses these origins first; the wire refuses them on its own as well.
  for (const std::string base : {"file:///etc/hostname#", "ftp://127.0.0.1:9", "no scheme at all", ""}) {
    SCOPED_TRACE(base);
    transport::CurlTransport wire(transport::Settings{});
    Transport::Request request;
    request.url = base + "/oru/v1/chat";
    request.body = std::make_shared<const Transport::Body>();
    const auto result = test::run([&] { return wire.post(request); });
    EXPECT_FALSE(result);
  }
}

TEST(Transport, ARequestIsNeverSentTwiceOnAReusedConnection) {
  FakeGateway gateway;
  Answer held = Answer::json(200, R"("held")");
  held.delay = 1500ms;
  gateway.push(held);
  gateway.push(Answer::json(200, R"("quick")"));
  // libcurl may resend a request when a reused connection closes without a single byte of answer.
  // A resend would be served the default, so the third call would succeed with "sent twice"
  // instead of failing.
  gateway.push(Answer::close_without_answer());
  gateway.set_default(Answer::json(200, R"("sent twice")"));
  const Client client = test::client_of(gateway);

  // The held call keeps the quick call's connection open for reuse by the third.
  asio::thread_pool pool(2);
  const auto spawn = [&] {
    return asio::co_spawn(pool, post_body(client, "/oru/v1/chat", Transport::Body("{}"), IdempotencyKey()),
                          asio::use_future);
  };
  auto first = spawn();
  // The held request must have arrived before the next is spawned; otherwise the quick call could
  // take the held answer.
  ASSERT_TRUE(gateway.wait_for_requests(1, 10s));
  // Waiting for each result in turn leaves the quick call's connection idle by the time the third
  // call starts, while the first is still busy with its own.
  const auto second = spawn().get();
  const auto third = spawn().get();
  EXPECT_EQ(test::text_of(first.get()), R"(ok: "held")");
  pool.join();

  EXPECT_EQ(test::text_of(second), R"(ok: "quick")");
  EXPECT_TRUE(is_http_error(third)) << test::text_of(third);
  const auto requests = gateway.requests();
  // Exactly three requests: a fourth would be the resend this test rules out.
  ASSERT_EQ(requests.size(), 3u);
  // Checks the test's own premise, since a third call on a fresh connection would prove nothing
  // about reuse.
  EXPECT_EQ(requests[2].connection, requests[1].connection) << "the third call did not reuse a connection";
}

}  // namespace
}  // namespace keltram_sdk

namespace keltram_sdk {
namespace {

// One POST through a transport whose bodies may hold at most `limit` bytes.
tl::expected<transport::Response, Error::Http> post_with_limit(const std::string& url, std::size_t limit,
                                                               transport::Body body = transport::Body("{}")) {
  transport::Settings settings;
  settings.max_body_bytes = limit;
  transport::CurlTransport http(std::move(settings));
  // The lambda refers to this function's locals, which is sound because `run` blocks until the
  // coroutine has finished.
  return test::run([&]() -> asio::awaitable<tl::expected<transport::Response, Error::Http>> {
    transport::Request request;
    request.url = url + "/oru/v1/chat";
    request.body = std::make_shared<const transport::Body>(std::move(body));
    co_return co_await http.post(std::move(request));
  });
}

TEST(Transport, TheBodyLimitHoldsWhileReadingWhateverTheFraming) {
  constexpr std::size_t LIMIT = 1 << 20;
  const std::string refused = "the answer body is larger than the limit of 1 MiB";
  FakeGateway gateway;
  // A small answer that decodes to eight times the limit.
  Answer bomb = Answer::json(200, std::string(8 * LIMIT, '0'));
  // The compressed body is far smaller than the limit, so the refusal has to come from counting
  // decoded bytes; the announced length would not give it away.
  bomb.gzip = true;
  gateway.push(bomb);
  auto result = post_with_limit(gateway.url(), LIMIT);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description, refused);
  EXPECT_EQ(result.error().code, HttpErrorCode::body_limit);

  // Exactly 1,048,576 bytes: the limit itself is still allowed, and only more than that is
  // refused.
  gateway.push(Answer::json(200, std::string(LIMIT, '1')));
  result = post_with_limit(gateway.url(), LIMIT);
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(result->body->size(), LIMIT);

  // A chunked body that never ends.
  testing_support::RawServer endless;
  // The size line reads "200000", hexadecimal for 2 MiB. Chunked framing announces no total
  // length, so the transport can only refuse by counting as it reads, and must do so without
  // waiting for an end.
  endless.push({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", 2 * LIMIT) +
                    std::string(2 * LIMIT, '2') + "\r\n",
                true});
  result = post_with_limit(endless.url(), LIMIT);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description, refused);
  EXPECT_EQ(result.error().code, HttpErrorCode::body_limit);
}

TEST(Transport, ABodyReadsFromAnyOffsetAcrossItsPieces) {
  transport::Body body;
  // The empty piece must add nothing and must not be taken for the end of the body.
  for (const char* piece : {"ab", "", "cde", "f"}) {
    body.append(piece);
  }
  EXPECT_EQ(body.size(), 6u);
  EXPECT_EQ(body.text(), "abcdef");
  struct Case {
    std::size_t offset;
    std::size_t room;
    std::string_view want;
  };
  // Offset 1 with room 3 starts in "ab" and ends in "cde", so one read has to cross pieces. Too
  // much room gives a short read, and an offset at the end (6) or past it (9) gives no bytes.
  const Case cases[] = {{0, 6, "abcdef"}, {0, 9, "abcdef"}, {1, 3, "bcd"}, {2, 1, "c"}, {4, 2, "ef"},
                        {5, 9, "f"},      {6, 4, ""},       {9, 4, ""},    {3, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.offset, c.room));
    std::string out(c.room, '?');
    const std::size_t n = body.read(c.offset, out);
    EXPECT_EQ(out.substr(0, n), c.want);
  }
}

// A file's text as the content of a JSON string, read from any offset, is the
// text escaped whole: characters of every length cut by the pieces' steps
// (64 KiB of the file), escapes of every form, and texts of 0 and 1 bytes.
TEST(Transport, AFileTextPieceReadsAsTheWholeTextEscaped) {
  constexpr std::size_t STEP = std::size_t{1} << 16;
  // 19 bytes with characters of one to four bytes. As 19 does not divide 65,536, the first three
  // multiples of STEP fall 5, 10 and 15 bytes into the pattern, the last two of them inside a
  // character.
  const std::string mix = "a\"\\\n\t\x01\x1f\x7f/\u00e9\u20ac\U0001D11E ";
  std::string mixed;
  while (mixed.size() < 3 * STEP) {
    mixed += mix;
  }
  // Plain bytes up to just before a step's end, then a character cut by it.
  const auto cut_by_step = [&](std::string_view character, std::size_t before) {
    // `before` is how many of the character's bytes lie ahead of the step's end. With the
    // four-byte character and 1, there are 65,535 x, then one byte before the boundary and three
    // after it.
    return std::string(STEP - before, 'x') + std::string(character) + "\"" + std::string(STEP, '\n');
  };
  const std::string texts[] = {"",
                               "\x02",
                               mix,
                               mixed,
                               cut_by_step("\U0001D11E", 1),
                               cut_by_step("\U0001D11E", 3),
                               cut_by_step("\u20ac", 2),
                               cut_by_step("\u00e9", 1),
                               cut_by_step("\x1f", 1)};
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/text";
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    // The file is longer than the size passed below, so reading beyond that size would show up in
    // the body.
    testing_support::write_file(path, text + "not sent");
    const zelto_util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    transport::Body body("{");
    ASSERT_TRUE(body.append_json_text_of_file(fd.get(), text.size()));
    body.append("}");
    // `append_json_string` adds the quotes too, but the piece holds only the content. For the text
    // a, `want` goes from {"a" to {"a} when the last quote is replaced, and to {a} when the first
    // is erased.
    std::string want = "{";
    zelto_util::append_json_string(want, text);
    want.back() = '}';
    want.erase(1, 1);
    ASSERT_EQ(body.size(), want.size());
    EXPECT_TRUE(body.text() == want);
    std::vector<std::size_t> offsets;
    // Gives 0, 1, 3, 8, 20, 49 and so on: dense at the start, then in strides of at most 16,411,
    // which keeps large texts affordable.
    for (std::size_t offset = 0; offset <= want.size(); offset += 1 + offset * 7 / 5 % 16411) {
      offsets.push_back(offset);
    }
    // For the short texts these offsets lie past the end, where the read must return nothing.
    for (std::size_t offset = STEP - 8; offset < STEP + 8; ++offset) {
      offsets.push_back(offset);  // around the first step's end
    }
    for (const std::size_t offset : offsets) {
      for (const std::size_t room : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, STEP + 3}) {
        std::string out(room, '?');
        out.resize(body.read(offset, out));
        // The read must fill the room unless the body ends first. std::min is needed because
        // substr throws on a position past the end.
        ASSERT_TRUE(out == want.substr(std::min(offset, want.size()), room)) << offset << " " << room;
      }
    }
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "the file's offset moved";
  }
  // A file shorter than it is said to be is refused when the piece is made.
  testing_support::write_file(path, "short");
  const zelto_util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  transport::Body body;
  // The file holds 5 bytes but is said to hold 6. The call must report this by returning false and
  // setting errno, which is read right after it.
  EXPECT_FALSE(body.append_json_text_of_file(fd.get(), 6));
  EXPECT_EQ(errno, EIO);
}

TEST(Transport, ABodyInPiecesGoesOutAsOneStream) {
  FakeGateway gateway;
  gateway.push(Answer::json(200, "{}"));
  const std::string image(3 << 20, 'A');
  transport::Body body;
  // The empty piece sits in the middle on purpose: a read of 0 bytes tells libcurl that the upload
  // is over, so it must be skipped and not passed on.
  for (const std::string& piece : {std::string(R"({"input_images":[")"), image, std::string(), std::string(R"("]})")}) {
    body.append(piece);
  }
  // The limit given here bounds the answer; the request body of more than 3 MiB is not what it is
  // meant to test.
  const auto result = post_with_limit(gateway.url(), transport::MAX_BODY_BYTES, std::move(body));
  ASSERT_TRUE(result) << result.error().description;
  const auto request = gateway.requests().at(0);
  // The 21 bytes are the 18 before the image and the 3 after it, making 3,145,749 in all.
  EXPECT_EQ(request.header("Content-Length"), std::to_string(image.size() + 21));
  EXPECT_EQ(request.body, R"({"input_images":[")" + image + R"("]})");
}

}  // namespace
}  // namespace keltram_sdk
