#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "support.hpp"

namespace observed {

struct Ping {};
struct Pong {};

inline void encode(std::string& out, const Ping&) { out = "{}"; }

inline tl::expected<Pong, std::string> decode(std::type_identity<Pong>, const std::shared_ptr<std::string>& body) {
  if (body->starts_with(R"({"ok")")) {
    return Pong{};
  }
  return tl::make_unexpected(std::string("missing field `ok` at line 1 column 2"));
}

}  // namespace observed

namespace keltram_sdk {
namespace {

using testing_support::Answer;
using testing_support::FakeGateway;

// Logs what it is told; brackets each diagnostic's write with "<" and ">" on
// standard error, so a test sees that the line was written inside the call.
class Recorder final : public Observer {
 public:
  void started(std::string_view path, const asio::any_io_executor&) override { log("started " + std::string(path)); }
  void received(std::uint64_t bytes, std::optional<std::uint64_t> total) override {
    std::lock_guard lock(mutex_);
    if (bytes == 0) {
      events_.push_back("attempt");
      bytes_.clear();
    } else {
      bytes_.push_back(bytes);
    }
    total_ = total;
  }
  void diagnostic(const std::function<void()>& write) override {
    log("diagnostic");
    EXPECT_EQ(::write(STDERR_FILENO, "<", 1), 1);
    write();
    EXPECT_EQ(::write(STDERR_FILENO, ">", 1), 1);
  }
  void finished() override { log("finished"); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // What the last attempt reported, in order.
  std::vector<std::uint64_t> bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // The body's length as last told.
  std::optional<std::uint64_t> total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  void log(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::uint64_t> bytes_;
  std::optional<std::uint64_t> total_;
};

// Watches the end of each call and nothing else.
class FinishCounter final : public Observer {
 public:
  void finished() override { ++finished_; }
  int finished_ = 0;  // calls end one at a time here
};

TEST(Observer, OverridesOnlyWhatItWatchesAndTheLinesStillGetWritten) {
  FakeGateway gateway;
  gateway.push(Answer::json(503, "{}"));
  gateway.push(Answer::json(200, R"({"ok":1})"));
  auto counter = std::make_shared<FinishCounter>();
  std::string lines;
  const Client client = test::client_of(gateway, [&](ClientBuilder& b) {
    b.observer(counter)
        .transport(std::make_shared<test::UnpausedCurlTransport>())
        .diagnostic_sink([&](std::string_view line) { lines += line; });
  });
  const observed::Ping ping;
  const auto result = test::run([&] { return test::post_record<observed::Pong>(client, "/oru/v1/chat", ping); });
  EXPECT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(counter->finished_, 1);
  EXPECT_EQ(lines,
            "[sdk] POST /oru/v1/chat returned 503 Service Unavailable, will retry\n"
            "[sdk] Retry 1/3 for POST /oru/v1/chat in 500ms\n");
}

TEST(Observer, BracketsEachCallAndSeesEverySdkLineAndTheBodyGrow) {
  const std::string large = R"({"ok":")" + std::string(3 << 20, 'x') + R"("})";
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::vector<std::string> events;
    std::string err;
    std::size_t body = 0;                               // size of the answer the last attempt received, when it did
    std::optional<std::uint64_t> total = std::nullopt;  // the length it was told, when known
  };
  Answer zipped = Answer::json(200, large);
  zipped.gzip = true;
  Answer chunked = Answer::json(200, "", {{"Transfer-Encoding", "chunked"}});
  chunked.body = "8\r\n{\"ok\":1}\r\n0\r\n\r\n";
  const Case cases[] = {
      {"answered at once",
       {Answer::json(200, R"({"ok":1})")},
       {"started /oru/v1/chat", "attempt", "finished"},
       "",
       8,
       8},
      {"large answer",
       {Answer::json(200, large)},
       {"started /oru/v1/chat", "attempt", "finished"},
       "",
       large.size(),
       large.size()},
      // Content-Length counts the compressed bytes; without a length nothing is told.
      {"compressed", {zipped}, {"started /oru/v1/chat", "attempt", "finished"}, "", large.size()},
      {"chunked", {chunked}, {"started /oru/v1/chat", "attempt", "finished"}, "", 8},
      {"retried",
       {Answer::json(503, "{}"), Answer::json(200, R"({"ok":1})")},
       {"started /oru/v1/chat", "attempt", "diagnostic", "attempt", "diagnostic", "finished"},
       "<[sdk] POST /oru/v1/chat returned 503 Service Unavailable, will retry\n>"
       "<[sdk] Retry 1/3 for POST /oru/v1/chat in 500ms\n>",
       8,
       8},
      {"no answer", {Answer::close_without_answer()}, {"started /oru/v1/chat", "attempt", "finished"}, "", 0},
      {"undecodable",
       {Answer::json(200, "{}")},
       {"started /oru/v1/chat", "attempt", "finished", "diagnostic"},
       "<[sdk] JSON decode error on /oru/v1/chat: missing field `ok` at line 1 column 2\n  body preview: {}\n>",
       2,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    for (const Answer& a : c.answers) {
      gateway.push(a);
    }
    auto recorder = std::make_shared<Recorder>();
    // The real wire, without the real wait between attempts.
    const Client client = test::client_of(gateway, [&](ClientBuilder& b) {
      b.observer(recorder).transport(std::make_shared<test::UnpausedCurlTransport>());
    });
    const observed::Ping ping;
    testing::internal::CaptureStderr();
    test::run([&] { return test::post_record<observed::Pong>(client, "/oru/v1/chat", ping); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(recorder->events(), c.events);
    const std::vector<std::uint64_t> bytes = recorder->bytes();
    EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end()));
    EXPECT_EQ(bytes.empty() ? 0 : bytes.back(), c.body);
    EXPECT_EQ(recorder->total(), c.total);
  }
}

}  // namespace
}  // namespace keltram_sdk
