// The progress line on a terminal's standard error: drawn while a request is
// in flight, always erased before anything else is written, and absent when
// standard error is not a terminal.
#include <chrono>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>
#include <testing/raw_server.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"

using oru_test::ERASE;
using oru_test::RunResult;
using oru_test::Sandbox;
using oru_test::TINY_PNG;
using testing_support::Answer;
using testing_support::FakeGateway;

namespace {

using namespace std::chrono_literals;

// Long enough for several frames at four a second; tests only ever ask for one.
constexpr auto HOLD = 1200ms;

// Groups: 2 the bytes received when below 1 KiB, 3 the total when told and
// below 1 KiB, 4 the percent done.
const std::regex FRAME(
    R"(^(image|speech|chat|edit): \d+\.\ds elapsed)"
    R"((?:, (?:(\d+) B|\d+\.\d [KMG]iB)(?: of (?:(\d+) B|\d+\.\d [KMG]iB) received \((\d+)%\)| received))?$)");

// Standard error as written to the terminal, taken apart: the frames drawn,
// and everything else with the frames and their erasures taken out.
struct Terminal {
  std::vector<std::string> frames;
  std::string rest;
  bool left_drawn = false;  // the last frame was never erased
};

// Every frame must begin with an erase and be followed by one; a frame that
// something else was written after, without an erase, stays in `rest`.
Terminal read_terminal(const std::string& err) {
  Terminal t;
  std::size_t erase = err.find(ERASE);
  t.rest = err.substr(0, erase);
  while (erase != std::string::npos) {
    const std::size_t start = erase + ERASE.size();
    erase = err.find(ERASE, start);
    const std::string piece = err.substr(start, erase == std::string::npos ? std::string::npos : erase - start);
    if (std::regex_match(piece, FRAME)) {
      t.frames.push_back(piece);
      t.left_drawn = erase == std::string::npos;
    } else {
      t.rest += piece;
    }
  }
  return t;
}

// Saved paths carry the time; the rest of a run's stdout must not differ.
std::string without_times(const std::string& out) {
  static const std::regex SAVED(R"(oru-(\w+)-\d+-)");
  return std::regex_replace(out, SAVED, "oru-$1-T-");
}

const std::string IMAGE_ANSWER = fmt::format(R"({{"images":[{{"base64":"{}","format":"png","index":0}}]}})",
                                             zelto_util::base64::encode("\x89PNG\r\n\x1a\nimage"));
const std::string SPEECH_ANSWER = fmt::format(R"({{"audio_base64":"{}","format":"wav","size_bytes":5,"model":"t"}})",
                                              zelto_util::base64::encode("RIFF!"));
const std::string CHAT_ANSWER = R"({"id":"c1","model":"m","content":[{"type":"text","text":"Hello there"}]})";

Answer held(Answer answer) {
  answer.delay = HOLD;
  return answer;
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::vector<Answer> answers;
  std::string subject;  // what every frame names
  int status = 0;
  std::string out;  // without times
  std::string err;  // exactly, when stderr is a pipe
};

std::vector<Case> cases(const Sandbox& sandbox) {
  Answer busy = Answer::json(503, R"({"error":{"message":"busy","code":"overloaded"}})");
  busy.delay = HOLD / 2;
  Answer ok = Answer::json(200, CHAT_ANSWER);
  ok.delay = HOLD / 2;
  return {
      {"image saved",
       {"image", "a duck"},
       {held(Answer::json(200, IMAGE_ANSWER))},
       "image",
       0,
       fmt::format("{}/oru-image-T-0.png\n", sandbox.gallery()),
       ""},
      // The kind's word, not the alias typed.
      {"speech by its alias",
       {"tts", "hello"},
       {held(Answer::json(200, SPEECH_ANSWER))},
       "speech",
       0,
       fmt::format("{}/oru-speech-T-0.wav\n", sandbox.gallery()),
       ""},
      {"chat retried",
       {"chat", "hello"},
       {busy, ok},
       "chat",
       0,
       "Hello there\n",
       "[sdk] POST /oru/v1/chat returned 503 Service Unavailable, will retry\n"
       "[sdk] Retry 1/3 for POST /oru/v1/chat in 500ms\n"},
      {"edit refused",
       {"media", "edit", "shot.png", "make it blue"},
       {held(Answer::json(400, R"({"error":{"message":"no such model","code":"bad_model"}})"))},
       "edit",
       1,
       "",
       "zelto-oru: oru: 400 bad_model: no such model\n"},
  };
}

class Progress : public ::testing::Test {
 protected:
  Progress() {
    sandbox.set_key();
    testing_support::write_file(sandbox.root() + "/shot.png", TINY_PNG);
  }

  // Runs `c` against a fresh gateway.
  RunResult run(const Case& c) {
    FakeGateway gateway;
    for (const Answer& a : c.answers) {
      gateway.push(a);
    }
    sandbox.set_base_url(gateway.url());
    RunResult r = sandbox.run(c.args);
    EXPECT_EQ(gateway.request_count(), c.answers.size());
    return r;
  }

  Sandbox sandbox;
};

}  // namespace

TEST_F(Progress, PipeGetsNoLine) {
  for (const Case& c : cases(sandbox)) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(without_times(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Progress, TerminalShowsTheLineAndErasesItBeforeAnyOtherOutput) {
  sandbox.set_stderr_terminal(true);
  for (const Case& c : cases(sandbox)) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(without_times(r.out), c.out);
    const Terminal t = read_terminal(r.err);
    // The other lines are the same bytes as on a pipe, never run into a frame.
    EXPECT_EQ(t.rest, c.err) << r.err;
    EXPECT_FALSE(t.left_drawn) << r.err;
    ASSERT_FALSE(t.frames.empty()) << r.err;
    for (const std::string& frame : t.frames) {
      EXPECT_TRUE(frame.starts_with(c.subject + ": ")) << frame;
    }
  }
}

TEST_F(Progress, DumbTerminalGetsNoLine) {
  sandbox.set_stderr_terminal(true);
  sandbox.set_env("TERM", "dumb");
  const RunResult r = run(cases(sandbox).front());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(Progress, CountsTheBytesOfAnAnswerAsTheyArrive) {
  sandbox.set_stderr_terminal(true);
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "length announced" : "length not announced");
    // The body in two parts, a pause apart; its length announced, or the
    // body ending where the connection does.
    testing_support::RawServer gateway;
    const std::string head =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}Connection: close\r\n\r\n",
                    announced ? fmt::format("Content-Length: {}\r\n", CHAT_ANSWER.size()) : "");
    gateway.push({.bytes = head + CHAT_ANSWER, .pause_after = head.size() + 20, .pause = HOLD});
    sandbox.set_base_url(gateway.url());
    const RunResult r = sandbox.run({"chat", "hello"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Hello there\n");
    const Terminal t = read_terminal(r.err);
    EXPECT_EQ(t.rest, "") << r.err;
    EXPECT_FALSE(t.left_drawn);
    // Drawn while the second part was held back: some, never more, of the
    // body; of how many and how much done only when the answer said.
    std::size_t counted = 0;
    for (const std::string& frame : t.frames) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(frame, m, FRAME)) << frame;
      if (!m[2].matched) {
        continue;
      }
      const std::size_t bytes = std::stoul(m[2]);
      counted = std::max(counted, bytes);
      if (announced) {
        ASSERT_TRUE(m[3].matched) << frame;
        EXPECT_EQ(std::stoul(m[3]), CHAT_ANSWER.size()) << frame;
        EXPECT_EQ(std::stoul(m[4]), bytes * 100 / CHAT_ANSWER.size()) << frame;
      } else {
        EXPECT_FALSE(m[3].matched || m[4].matched) << frame;
      }
    }
    EXPECT_GT(counted, 0u) << r.err;
    EXPECT_LE(counted, CHAT_ANSWER.size()) << r.err;
  }
}
