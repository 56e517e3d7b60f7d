// The library's promises to a caller: which origins get the key, what a
// started call owns, payloads that outlive their answer, Base64 out of a
// payload, the diagnostic sink, the blocking form and clean refusals of misuse.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <keltram_sdk/blocking.hpp>
#include <keltram_sdk/chat.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/payload.hpp>
#include <zelto_util/base64.hpp>

#include "api_error.hpp"
#include "fake_transport.hpp"
#include "support.hpp"

namespace keltram_sdk {
namespace {

using testing_support::Answer;
using testing_support::FakeGateway;
using T = test::ScriptedTransport;

// The single text block is what text() hands back, so the tests compare a successful chat with
// "Hello".
constexpr std::string_view CHAT_ANSWER = R"({"id":"i","model":"m","content":[{"type":"text","text":"Hello"}]})";
// "ABC" and "hi" as Base64.
constexpr std::string_view IMAGES_ANSWER =
    R"({"images":[{"base64":"QUJD","format":"png","index":0},{"base64":"aGk=","format":"jpeg","index":1}]})";

// Returned by value, so a test can pass it straight into a call as a temporary; the lifetime test
// depends on that.
ChatRequest hello() {
  ChatRequest request;
  request.model = "m";
  request.messages.push_back(ChatMessage::user("hello"));
  return request;
}

// Folds both outcomes into one string, "" for a build that succeeded and the error's text
// otherwise, so a table row needs a single expected value. The builder is taken by value and then
// moved, which leaves the caller's own object alone unless the caller moves it in.
std::string build_error(ClientBuilder builder) {
  auto built = std::move(builder).build();
  return built ? "" : to_string(built.error());
}

TEST(Origin, BuildSendsTheKeyOnlyOverTlsOrToThisMachine) {
  // These constants hold the fixed part of each refusal. A row adds "; got '...'" for the part of
  // the URL that may be shown: scheme and authority, with anything before '@' replaced by ***.
  // Rows whose host itself holds a blank, a newline or a bare '%' expect the message alone, while
  // the row with the control character before '@' still shows its URL, since masking has removed
  // that character.
  const std::string WANTED =
      "oru: 0 invalid_base_url: base URL must be an https:// URL, or http:// to a loopback host "
      "(127.0.0.0/8, [::1], localhost)";
  const std::string USER_INFO =
      "oru: 0 invalid_base_url: base URL must not contain user information (a name or token before '@')";
  const std::string BLANKS = "oru: 0 invalid_base_url: base URL must not contain blanks or control characters";
  const std::string HOST =
      "oru: 0 invalid_base_url: base URL must name its host as a name, an IPv4 address or an IPv6 address in "
      "brackets ([::1])";
  const std::string PORT = "oru: 0 invalid_base_url: base URL must have a port from 1 to 65535 after ':'";
  const std::string QUERY = "oru: 0 invalid_base_url: base URL must not contain a query or a fragment ('?' or '#')";
  // One field serves both outcomes: a row that should be refused but builds fails too, because the
  // URL it sends to can't equal an error text.
  struct Case {
    std::string url;
    std::string want;  // the URL a chat is sent to, or the build's error
  };
  const Case cases[] = {
      // Taken; one trailing "/" dropped.
      {"https://gateway.example", "https://gateway.example/oru/v1/chat"},
      {"https://gateway.example/", "https://gateway.example/oru/v1/chat"},
      {"https://gateway.example/v1", "https://gateway.example/v1/oru/v1/chat"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/oru/v1/chat"},
      {"http://127.255.3.4", "http://127.255.3.4/oru/v1/chat"},
      {"http://localhost:9/", "http://localhost:9/oru/v1/chat"},
      {"http://localhost", "http://localhost/oru/v1/chat"},
      {"http://[::1]:9", "http://[::1]:9/oru/v1/chat"},
      {"https://[2001:db8::5]:65535", "https://[2001:db8::5]:65535/oru/v1/chat"},
      {"https://[fe80::1%25eth0]:8443", "https://[fe80::1%25eth0]:8443/oru/v1/chat"},
      {"https://gateway.example:00443", "https://gateway.example:00443/oru/v1/chat"},
      // Look-alikes of this machine: user information, names a resolver answers, other spellings.
      {"http://localhost:80@evil.example", USER_INFO + "; got 'http://***@evil.example'"},
      {"http://127.0.0.1@evil.example:9", USER_INFO + "; got 'http://***@evil.example:9'"},
      {"https://sk-token@gateway.example/v1", USER_INFO + "; got 'https://***@gateway.example'"},
      {"http://user:pw@127.0.0.1:9", USER_INFO + "; got 'http://***@127.0.0.1:9'"},
      {"http://127.0.0.1.example.com", WANTED + "; got 'http://127.0.0.1.example.com'"},
      {"http://127.0.0.1.nip.io:9", WANTED + "; got 'http://127.0.0.1.nip.io:9'"},
      {"http://localhost.:9", WANTED + "; got 'http://localhost.:9'"},
      {"http://localhost.example", WANTED + "; got 'http://localhost.example'"},
      {"http://127.0.0.09", WANTED + "; got 'http://127.0.0.09'"},
      {"http://127.000.0.1", WANTED + "; got 'http://127.000.0.1'"},
      {"http://0127.0.0.1", WANTED + "; got 'http://0127.0.0.1'"},
      {"http://127.1", WANTED + "; got 'http://127.1'"},
      {"http://127.0.1", WANTED + "; got 'http://127.0.1'"},
      {"http://0x7f.0.0.1", WANTED + "; got 'http://0x7f.0.0.1'"},
      {"http://2130706433", WANTED + "; got 'http://2130706433'"},
      {"http://127.0.0.256", WANTED + "; got 'http://127.0.0.256'"},
      {"http://[::ffff:127.0.0.1]", WANTED + "; got 'http://[::ffff:127.0.0.1]'"},
      {"http://[0:0:0:0:0:0:0:1]", WANTED + "; got 'http://[0:0:0:0:0:0:0:1]'"},
      {"http://[::1]x", WANTED + "; got 'http://[::1]x'"},
      {"http://localhost:9x", WANTED + "; got 'http://localhost:9x'"},
      {"http://gateway.example", WANTED + "; got 'http://gateway.example'"},
      // Other shapes; a path, query or fragment is never shown.
      {"http://evil.example/v1?token=pw", WANTED + "; got 'http://evil.example'"},
      {"http://evil.example/pw#pw", WANTED + "; got 'http://evil.example'"},
      {"HTTPS://gateway.example", WANTED + "; got 'HTTPS://gateway.example'"},
      {"ftp://x", WANTED + "; got 'ftp://x'"},
      {"file:///etc/hostname", WANTED + "; got 'file://'"},
      {"garbage", WANTED + "; got 'garbage'"},
      {"127.0.0.1:8080", WANTED + "; got '127.0.0.1:8080'"},
      {"gateway.example/v1?token=pw", WANTED + "; got 'gateway.example'"},
      {"",
       "oru: 0 invalid_base_url: base URL is empty; it must be an https:// URL, or http:// to a loopback host "
       "(127.0.0.0/8, [::1], localhost)"},
      {"http:user:pw@evil.example", WANTED + "; got '***@evil.example'"},
      {"https:///v1", "oru: 0 invalid_base_url: base URL must name a host; got 'https://'"},
      // The authority read whole, and nothing after the path: each would fail only when sending, or post elsewhere.
      {"https://:443", "oru: 0 invalid_base_url: base URL must name a host; got 'https://:443'"},
      {"https://[::1", HOST + "; got 'https://[::1'"},
      {"https://[::1]x", HOST + "; got 'https://[::1]x'"},
      {"https://[gateway.example]", HOST + "; got 'https://[gateway.example]'"},
      {"https://[fe80::1%eth0]", HOST},
      {"https://gateway]example", HOST + "; got 'https://gateway]example'"},
      {"https://::1:443", HOST + "; got 'https://::1:443'"},
      {"https://gateway.example:99999", PORT + "; got 'https://gateway.example:99999'"},
      {"http://127.0.0.1:65536", PORT + "; got 'http://127.0.0.1:65536'"},
      {"https://gateway.example:0", PORT + "; got 'https://gateway.example:0'"},
      {"https://gateway.example:/v1", PORT + "; got 'https://gateway.example:'"},
      {"https://gateway.example:44x3", PORT + "; got 'https://gateway.example:44x3'"},
      {"https://[::1]:4294967297", PORT + "; got 'https://[::1]:4294967297'"},
      {"http://127.0.0.1:9#frag", QUERY + "; got 'http://127.0.0.1:9'"},
      {"http://127.0.0.1:9?token=abc", QUERY + "; got 'http://127.0.0.1:9'"},
      {"https://gateway.example/v1/?token=abc", QUERY + "; got 'https://gateway.example'"},
      // The one trailing "/" goes first, as ORU_BASE_URL has always had it.
      {"https://", WANTED + "; got 'https://'"},
      {"https://gate way.example", BLANKS},
      {"https://gateway.example\n", BLANKS},
      {"https://pw\x1b@evil.example", BLANKS + "; got 'https://***@evil.example'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A fresh transport for each row keeps sent() down to this row's request.
    auto wire = std::make_shared<T>(std::vector<T::Exchange>{T::answer(200, std::string(CHAT_ANSWER))});
    auto built = ClientBuilder("k").base_url(c.url).transport(wire).build();
    if (!built) {
      // A refused build is compared here and the row ends, as there is no client to send with.
      EXPECT_EQ(to_string(built.error()), c.want);
      continue;
    }
    const auto answer = test::run([&] { return built->chat(hello()); });
    EXPECT_TRUE(answer) << to_string(answer.error());
    // Stops the test when nothing was sent, before sent()[0] would read past the end.
    ASSERT_EQ(wire->sent().size(), 1u);
    EXPECT_EQ(wire->sent()[0].url, c.want);
  }
}

TEST(Origin, TheInsecureOptOutTakesPlainHttpToAnyHostOnly) {
  EXPECT_EQ(build_error(std::move(ClientBuilder("k").base_url("http://gateway.lan:8080/").allow_insecure_http())), "");
  EXPECT_EQ(
      build_error(std::move(ClientBuilder("k").base_url("http://localhost:80@evil.example").allow_insecure_http())),
      "oru: 0 invalid_base_url: base URL must not contain user information (a name or token before '@'); "
      "got 'http://***@evil.example'");
  EXPECT_EQ(build_error(std::move(ClientBuilder("k").base_url("ftp://gateway.lan").allow_insecure_http())),
            "oru: 0 invalid_base_url: base URL must be an https:// or http:// URL; got 'ftp://gateway.lan'");
  // The rule the builder applies, for callers that check a value before building.
  EXPECT_EQ(check_origin("http://gateway.lan/", Plaintext::any_host).value_or(""), "http://gateway.lan");
  EXPECT_FALSE(check_origin("http://gateway.lan"));
}

// Under AddressSanitizer, a view or reference left dangling here is a heap-use-after-free.
TEST(Lifetime, AStartedCallOwnsItsClientAndRequest) {
  // Answers are queued in the order the coroutine below awaits the calls, chat first and image
  // second. Swapping either side would hand a call the wrong kind of body.
  FakeGateway gateway;
  gateway.push(Answer::json(200, std::string(CHAT_ANSWER)));
  gateway.push(Answer::json(200, std::string(IMAGES_ANSWER)));
  const std::string url = gateway.url();
  const auto make_client = [&] { return *ClientBuilder("k").base_url(url).build(); };
  const auto make_image = [] {
    ImageRequest request;
    request.model = "m";
    // A hundred characters don't fit the small buffer inside common std::string implementations,
    // so the prompt lives on the heap, where AddressSanitizer can catch a read after it is freed.
    request.prompt = std::string(100, 'p');
    return request;
  };
  asio::io_context io;
  // Both the client and the request are temporaries that end with the statement.
  auto chat = make_client().chat(hello());
  // An asio awaitable doesn't run until it is awaited. Both calls therefore do their work inside
  // io.run(), long after these statements have destroyed the client and the request they were made
  // from.
  auto image = make_client().generate_image(make_image());
  std::string said;
  std::size_t images = 0;
  // The lambda captures by reference, which holds because io.run() finishes the coroutine before
  // this scope ends. With asio::detached nobody receives an exception, so results travel out
  // through said and images; if the coroutine threw early, they would keep their starting values
  // and fail the checks.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto answer = co_await std::move(chat);
        said = answer ? answer->text() : to_string(answer.error());
        auto made = co_await std::move(image);
        images = made ? made->images.size() : 0;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(said, "Hello");
  EXPECT_EQ(images, 2u);
  ASSERT_EQ(gateway.request_count(), 2u);
  // Finding the whole prompt in the second body shows that the request's contents reached the wire
  // intact, not just that the call ended well.
  EXPECT_NE(gateway.requests()[1].body.find(std::string(100, 'p')), std::string::npos);
}

// Copies are taken two ways, a whole GeneratedImage and a bare Payload, and read after the inner
// block has destroyed the answer. Neither may depend on the answer object still being there.
TEST(Lifetime, APayloadCopiedOutOfAnAnswerOutlivesIt) {
  auto wire = std::make_shared<T>(std::vector<T::Exchange>{T::answer(200, std::string(IMAGES_ANSWER))});
  const Client client = *ClientBuilder("k").transport(wire).build();
  GeneratedImage kept;
  Payload second;
  {
    auto answer = test::run([&] { return client.generate_image(ImageRequest{}); });
    ASSERT_TRUE(answer) << to_string(answer.error());
    kept = answer->images.at(0);
    second = answer->images.at(1).base64;
  }
  EXPECT_EQ(kept.base64, "QUJD");
  // The fallback "?" is not a decoded value any row expects, so a failed decode can't pass for a
  // right one.
  EXPECT_EQ(decode_base64(kept.base64.text()).value_or("?"), "ABC");
  EXPECT_EQ(decode_base64(std::string_view(second)).value_or("?"), "hi");
}

// `std::string_view b = blocking::generate_image(c, r)->images[0].base64;`
// would view a body freed at the end of the statement: only an explicit
// conversion compiles.
static_assert(!std::is_convertible_v<Payload, std::string_view>);
// Guards the assertion above from passing for the wrong reason: a Payload with no conversion at
// all would satisfy it too.
static_assert(std::is_constructible_v<std::string_view, const Payload&>);

// Each case goes through both decoders, into a string and into a descriptor, and both must give
// the same bytes or the same error text.
TEST(Payload, DecodesToMemoryAndToAFileDescriptor) {
  struct Case {
    std::string_view base64;
    std::string want;  // the bytes, or the error's text
  };
  // The two-byte row passes its length because a plain literal would end at the leading NUL. In
  // "aGl=" the symbol 'l' has the value 37, binary 100101; a final group of two bytes uses just
  // the upper four bits of its third symbol, so the low bits 01 are left over and the text is
  // refused. 'k' is 36, binary 100100, and leaves none, so "aGk=" decodes.
  const Case cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"aGk=", "hi"},
      {"AP8=", std::string("\0\xff", 2)},
      {"aGk", "invalid Base64: Invalid padding"},
      {"QU JD", "invalid Base64: Invalid symbol 32, offset 2."},
      {"aGl=", "invalid Base64: Invalid last symbol 108, offset 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base64);
    auto in_memory = decode_base64(c.base64);
    EXPECT_EQ(in_memory ? *in_memory : to_string(in_memory.error()), c.want);

    // An anonymous file in memory takes the writes like a regular file and can be read back
    // without leaving anything on disk.
    const int fd = ::memfd_create("payload", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto written = write_base64(c.base64, fd);
    if (written) {
      EXPECT_EQ(*written, c.want.size());
      // One byte more than expected, so that pread would return a larger count if the decoder had
      // written too much.
      std::string back(c.want.size() + 1, '\0');
      // Reads from offset 0 explicitly, since the writes have moved the descriptor's own position
      // to the end.
      EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(c.want.size()));
      back.resize(c.want.size());
      EXPECT_EQ(back, c.want);
    } else {
      EXPECT_EQ(to_string(written.error()), c.want);
    }
    ::close(fd);
  }
  // A medium larger than one piece of the decoder arrives whole and in order.
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    // i * 7 alone repeats every 256 bytes, which would hide two blocks that changed places. Adding
    // i / 4096 makes neighbouring 4 KiB blocks differ: byte 0 is 0, and byte 4096 is 28672 + 1,
    // which is 1 in its low eight bits.
    large[i] = static_cast<char>(i * 7 + i / 4096);
  }
  const int fd = ::memfd_create("payload", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string text = zelto_util::base64::encode(large);
  // A failed write turns into 0 and so misses the expected 3145728 bytes.
  ASSERT_EQ(write_base64(text, fd).value_or(0), large.size());
  std::string back(large.size(), '\0');
  EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(large.size()));
  // Compared as a bool because EXPECT_EQ would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(back == large);
  ::close(fd);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[1]);
  auto refused = write_base64("QUJD", pipe_fds[0]);  // the read end: writing fails with EBADF
  ::close(pipe_fds[0]);
  ASSERT_FALSE(refused);
  // Settles which alternative is held before std::get, which throws for any other one. The errno
  // must arrive unchanged, so that a caller can tell one write failure from another.
  ASSERT_TRUE(std::holds_alternative<PayloadError::Write>(refused.error().value));
  EXPECT_EQ(std::get<PayloadError::Write>(refused.error().value).error, EBADF);
}

TEST(Diagnostics, TheSdkLinesGoToTheCallersSinkOrNowhere) {
  // Two answers are enough to bring out three lines: the 503 gives one for the status and one for
  // the retry, and the unreadable 200 gives the decode error that ends the call.
  const auto script = [] { return std::vector<T::Exchange>{T::answer(503, "busy"), T::answer(200, "not json")}; };
  // Declared before the client whose sink appends to it by reference, so it is destroyed after
  // that client.
  std::vector<std::string> lines;
  auto wire = std::make_shared<T>(script());
  const Client collected = *ClientBuilder("k")
                                .transport(wire)
                                .diagnostic_sink([&](std::string_view line) { lines.emplace_back(line); })
                                .build();
  // Capturing starts before either call, so the check below covers both clients: a sink replaces
  // stderr rather than adding to it, and an empty sink drops the lines.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(test::run([&] { return collected.chat(hello()); }));
  const Client silent = *ClientBuilder("k").transport(std::make_shared<T>(script())).diagnostic_sink({}).build();
  EXPECT_FALSE(test::run([&] { return silent.chat(hello()); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Must hold before the indexed checks below, which would otherwise read past the end.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[sdk] POST /oru/v1/chat returned 503 Service Unavailable, will retry\n");
  EXPECT_EQ(lines[1], "[sdk] Retry 1/3 for POST /oru/v1/chat in 500ms\n");
  // Just the beginning is compared; what follows is the decoder's description of the bad text.
  EXPECT_TRUE(lines[2].starts_with("[sdk] JSON decode error on /oru/v1/chat: ")) << lines[2];
}

TEST(Blocking, EachCallRunsToItsEndOnTheCallingThread) {
  FakeGateway gateway;
  // A default answer serves any number of requests, which suits the threads below: their order of
  // arrival is not fixed.
  gateway.set_default(Answer::json(200, std::string(CHAT_ANSWER)));
  const Client client = test::client_of(gateway);
  auto answer = blocking::chat(client, hello());
  ASSERT_TRUE(answer) << to_string(answer.error());
  EXPECT_EQ(answer->text(), "Hello");

  // Several threads at once on one client, each with its own loop.
  std::vector<std::string> said(4);
  std::vector<std::thread> threads;
  // Each thread writes to its own element, and the vector is not resized while they run, so no
  // lock is needed and the references stay valid. The lambda's capture binds to the element, not
  // to the loop variable, so it outlasts the iteration.
  for (std::string& text : said) {
    threads.emplace_back([&] {
      auto result = blocking::chat(client, hello());
      text = result ? result->text() : to_string(result.error());
    });
  }
  // All threads are joined before said is read; reading it earlier would race with their writes.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(said, std::vector<std::string>(4, "Hello"));

  auto wire = std::make_shared<T>(std::vector<T::Exchange>{T::answer(200, std::string(IMAGES_ANSWER))});
  // The temporary client lives until the end of this statement, by which time the blocking call
  // has returned.
  auto images = blocking::generate_image(*ClientBuilder("k").transport(wire).build(), ImageRequest{});
  ASSERT_TRUE(images) << to_string(images.error());
  EXPECT_EQ(images->images.at(1).base64, "aGk=");

  std::string closed;
  {
    // Supplies a URL that was in use a moment ago: the string is copied out, then the gateway goes
    // away at the end of the block, so the call below finds nobody answering there.
    FakeGateway gone;
    closed = gone.url();
  }
  auto refused = blocking::chat(*ClientBuilder("k").base_url(closed).build(), hello());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<Error::Http>(refused.error().value)) << to_string(refused.error());
}

// Throws from post or from pause, as a caller's transport might.
class ThrowingTransport final : public Transport {
 public:
  explicit ThrowingTransport(bool in_pause) : in_pause_(in_pause) {}
  // The co_return makes this a coroutine, so the exception is raised when the SDK awaits the
  // result and not at the call itself.
  asio::awaitable<tl::expected<Response, Error::Http>> post(Request) override {
    if (!in_pause_) {
      throw std::runtime_error("wire cut");
    }
    // A 503 is retried, and that is what leads on to pause(). The body must not be null, or the
    // call would end with the missing-body error first.
    co_return Response{503, {}, std::make_shared<std::string>("busy"), std::nullopt, nullptr};
  }
  // The co_return after the throw is never reached, but its presence makes the function a
  // coroutine. Without it, the throw would happen at the plain call instead of at the await.
  asio::awaitable<void> pause(std::chrono::milliseconds) override {
    throw 42;  // not even an exception type
    co_return;
  }

 private:
  bool in_pause_;
};

TEST(Misuse, WhatTheCallersCodeThrowsBecomesTheCallsError) {
  struct Case {
    std::string what;
    std::function<void(ClientBuilder&)> configure;
    std::string error;
  };
  // Each of the two calls below gets a 503, so each writes a retry line.
  const auto retrying = [] {
    return std::make_shared<T>(std::vector<T::Exchange>{T::answer(503, "busy"), T::answer(503, "busy")});
  };
  // An exception derived from std::exception adds its what() to the error. The thrown int has no
  // text to offer, so that row expects "threw an exception" with no detail.
  const Case cases[] = {
      {"a transport's post", [](ClientBuilder& b) { b.transport(std::make_shared<ThrowingTransport>(false)); },
       "oru: http error: the transport threw: wire cut"},
      {"a transport's pause",
       [](ClientBuilder& b) { b.transport(std::make_shared<ThrowingTransport>(true)).diagnostic_sink({}); },
       "oru: http error: the transport threw an exception"},
      {"a diagnostic sink",
       [&](ClientBuilder& b) {
         // Throws on the first line it is given, which ends the call after one answer; the two
         // scripted answers thus cover the blocking call and the awaited one.
         b.transport(retrying()).diagnostic_sink([](std::string_view) { throw std::runtime_error("sink full"); });
       },
       "oru: http error: the diagnostic sink threw: sink full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A named builder, so that configure can change it in place through the reference.
    ClientBuilder builder("k");
    c.configure(builder);
    const Client client = *std::move(builder).build();
    // Both forms: the blocking one used to let it escape, abandoning the retries.
    auto blocked = blocking::chat(client, hello());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(to_string(blocked.error()), c.error);
    auto awaited = test::run([&] { return client.chat(hello()); });
    ASSERT_FALSE(awaited);
    EXPECT_EQ(to_string(awaited.error()), c.error);
  }
}

// The statuses cover a success, a server error and a 503, which is retried when it has a body. The
// single request counted at the end shows that a missing body is noticed before a retry is
// considered.
TEST(Misuse, ATransportWithoutABodyIsAnHttpError) {
  for (const std::uint16_t status : {200, 500, 503}) {
    SCOPED_TRACE(status);
    T::Exchange bodiless = T::answer(status, "");
    // Drops the shared pointer itself. An empty string would still be a body, which is a different
    // case.
    bodiless->body.reset();
    auto wire = std::make_shared<T>(std::vector<T::Exchange>{bodiless});
    const Client client = *ClientBuilder("k").transport(wire).build();
    auto answer = test::run([&] { return client.chat(hello()); });
    ASSERT_FALSE(answer);
    EXPECT_EQ(to_string(answer.error()), fmt::format("oru: http error: the transport answered {} {} without a body",
                                                     status, reason_phrase(status)));
    EXPECT_EQ(wire->sent().size(), 1u) << "no answer is never retried";
  }
}

// Two rules are covered: names that belong to the HTTP client are refused in any letter case, with
// the caller's spelling kept in the message, and the extra headers together may not pass 262144
// bytes.
TEST(Misuse, ExtraHeadersThatWouldFrameTheRequestAreRefused) {
  struct Case {
    std::string name;
    std::size_t value_size = 1;
    std::string want;
  };
  const std::string FRAMING = "' is set by the HTTP client and cannot be sent via extra_header";
  // The size counts name plus value. "X-Large" has 7 bytes, so a value of 262137 reaches exactly
  // 262144 and passes, while one byte more gives 262145 and is refused. "X-Huge" comes to 6 +
  // 10485760 = 10485766.
  const Case cases[] = {
      {"Content-Length", 1, "oru: 0 invalid_header: header 'Content-Length" + FRAMING},
      {"transfer-encoding", 1, "oru: 0 invalid_header: header 'transfer-encoding" + FRAMING},
      {"HOST", 1, "oru: 0 invalid_header: header 'HOST" + FRAMING},
      {"Connection", 1, "oru: 0 invalid_header: header 'Connection" + FRAMING},
      {"Expect", 1, "oru: 0 invalid_header: header 'Expect" + FRAMING},
      {"TE", 1, "oru: 0 invalid_header: header 'TE" + FRAMING},
      {"Upgrade", 1, "oru: 0 invalid_header: header 'Upgrade" + FRAMING},
      {"Keep-Alive", 1, "oru: 0 invalid_header: header 'Keep-Alive" + FRAMING},
      {"proxy-connection", 1, "oru: 0 invalid_header: header 'proxy-connection" + FRAMING},
      {"Trailer", 1, "oru: 0 invalid_header: header 'Trailer" + FRAMING},
      {"Proxy-Authorization", 1, "oru: 0 invalid_header: header 'Proxy-Authorization" + FRAMING},
      {"X-Large", 256 * 1024 - 7, ""},
      {"X-Large", 256 * 1024 - 6,
       "oru: 0 invalid_header: header 'X-Large' is too large to send (extra headers reach 262145 bytes; at most "
       "262144)"},
      {"X-Huge", 10 << 20,
       "oru: 0 invalid_header: header 'X-Huge' is too large to send (extra headers reach 10485766 bytes; at most "
       "262144)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_error(std::move(ClientBuilder("k").extra_header(c.name, std::string(c.value_size, 'v')))), c.want);
  }
  // Many headers add up.
  ClientBuilder many("k");
  // Each header counts 9 + 16384 = 16393 bytes. Fifteen make 245895, and the sixteenth, X-Part-15,
  // brings the sum to 262288, past the limit, so the error names that one and not the last added.
  // The numbered names matter: a repeated name would replace the earlier value instead of adding
  // to the sum.
  for (int i = 0; i < 20; ++i) {
    many.extra_header(fmt::format("X-Part-{:02}", i), std::string(16 * 1024, 'v'));
  }
  EXPECT_EQ(build_error(std::move(many)),
            "oru: 0 invalid_header: header 'X-Part-15' is too large to send (extra headers reach 262288 bytes; at "
            "most 262144)");
}

TEST(Misuse, AnExtraRootThatHoldsNoCertificateFailsTheBuild) {
  const std::string NONE =
      "oru: 0 invalid_root_certificate: the extra root certificate holds no readable PEM certificate";
  // Three ways to hold no certificate: nothing at all, text without PEM markers, and proper
  // markers around contents that can't be decoded. All of them end in the same message.
  const std::string pems[] = {"", "not a certificate",
                              "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"};
  for (const std::string& pem : pems) {
    SCOPED_TRACE(pem);
    EXPECT_EQ(build_error(std::move(ClientBuilder("k").extra_root_certificate(pem))), NONE);
  }
  // A transport of the caller's own brings its own trust.
  EXPECT_EQ(build_error(std::move(ClientBuilder("k").extra_root_certificate("").transport(
                std::make_shared<T>(std::vector<T::Exchange>{})))),
            "");
}

}  // namespace
}  // namespace keltram_sdk
