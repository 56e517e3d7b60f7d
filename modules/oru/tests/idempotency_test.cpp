// --idempotency-key: the key a named job sends (its name and the request's
// digest), the same on every run of the same request and another for another,
// kept with what it saved; and the names refused before anything is sent.
#include <sys/xattr.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;
using oru_test::TINY_PNG;
using testing_support::Answer;
using testing_support::FakeGateway;

namespace {

// The form of a version 4 UUID in lower case: the third group opens with 4, the fourth with 8, 9,
// a or b. A request sent without a name is expected to carry such a key.
const std::regex JOB_FRESH_KEY("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

class JobKey : public ::testing::Test {
 protected:
  // The two files are the ones that the media commands in these tests name as their input.
  JobKey() {
    sandbox.set_key();
    sandbox.set_base_url(gateway.url());
    testing_support::write_file(sandbox.root() + "/shot.png", TINY_PNG);
    testing_support::write_file(sandbox.root() + "/notes.md", "notes\n");
  }
  // The key of the one request `args` sent.
  std::string key_sent(const std::vector<std::string>& args, const std::string& answer) {
    // The answer is queued before the run, since the request is made and answered while run() is
    // still waiting for the process.
    gateway.push(Answer::json(200, answer));
    // Counting before and after shows that this run sent exactly one request; a retry or a second
    // call would fail the check.
    const std::size_t before = gateway.request_count();
    last = sandbox.run(args);
    EXPECT_EQ(last.status, 0) << last.err;
    const auto requests = gateway.requests();
    EXPECT_EQ(requests.size(), before + 1);
    // A missing header comes back as an empty string, which fails the caller's checks on the key's
    // form.
    return requests.empty() ? "" : requests.back().header("Idempotency-Key").value_or("");
  }
  FakeGateway gateway;
  Sandbox sandbox;
  // What the latest key_sent() run printed; the next call overwrites it, so a saved path has to be
  // read from it before then.
  RunResult last;
};

const std::string JOB_IMAGE_ANSWER =
    fmt::format(R"({{"images":[{{"base64":"{}","format":"png","index":0}}]}})", zelto_util::base64::encode(TINY_PNG));
const std::string JOB_CHAT_ANSWER = R"({"id":"c1","model":"m","content":[{"type":"text","text":"ok"}]})";

// The key recorded with a saved file, if the file system keeps attributes.
std::optional<std::string> recorded_key(const std::string& path) {
  // The longest key is 200 characters of name, a hyphen and 32 digits, 233 in all. A value larger
  // than the buffer would make getxattr fail and look like no key at all.
  std::string value(512, '\0');
  const ssize_t n = ::getxattr(path.c_str(), "user.zelto-oru.idempotency-key", value.data(), value.size());
  return n < 0 ? std::nullopt : std::optional<std::string>(value.substr(0, static_cast<std::size_t>(n)));
}

}  // namespace

TEST_F(JobKey, ANamedJobSendsTheSameKeyForTheSameRequest) {
  const std::string first = key_sent({"image", "a duck", "--idempotency-key", "shots-3"}, JOB_IMAGE_ANSWER);
  EXPECT_TRUE(std::regex_match(first, std::regex("shots-3-[0-9a-f]{32}"))) << first;
  // The command prints the saved file's path and a newline; the last character is cut off to get
  // the path.
  const std::string saved = last.out.substr(0, last.out.size() - 1);
  if (const auto kept = recorded_key(saved)) {
    EXPECT_EQ(*kept, first);
  }
  // The flag now stands before the prompt: the digest follows the request, not the order of the
  // words.
  EXPECT_EQ(key_sent({"image", "--idempotency-key", "shots-3", "a duck"}, JOB_IMAGE_ANSWER), first) << "run again";
  const std::string other = key_sent({"image", "a goose", "--idempotency-key", "shots-3"}, JOB_IMAGE_ANSWER);
  EXPECT_TRUE(other.starts_with("shots-3-")) << other;
  EXPECT_NE(other, first) << "the same name with another prompt";

  const std::string fresh = key_sent({"image", "a duck"}, JOB_IMAGE_ANSWER);
  EXPECT_TRUE(std::regex_match(fresh, JOB_FRESH_KEY)) << fresh;
  EXPECT_EQ(recorded_key(last.out.substr(0, last.out.size() - 1)), std::nullopt) << "nothing kept without a name";

  // Every command that talks to the gateway takes one.
  const std::string printable(200, '~');
  // Names at the edges of the rule: one character, 200 characters, punctuation, and '~', the last
  // printable ASCII character. The flag also moves about, and "--" lets a prompt start with a
  // hyphen.
  const std::vector<std::vector<std::string>> others = {
      {"media", "edit", "shot.png", "make it blue", "--idempotency-key", "e!#$%&'*+.^_`|"},
      {"media", "ask", "--idempotency-key", printable, "notes.md", "what?"},
      {"chat", "--idempotency-key", "c1", "--", "-hello"},
      {"tts", "hi", "--idempotency-key", "t"},
  };
  for (const auto& args : others) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    // The word after the flag is the name, so each case must hold the flag with a value behind it.
    const std::string name = args[std::find(args.begin(), args.end(), "--idempotency-key") - args.begin() + 1];
    const bool talks = args[0] == "chat" || args[1] == "ask";
    const std::string answer = talks ? JOB_CHAT_ANSWER
                               : args[0] == "tts"
                                   ? R"({"audio_base64":"SUQz","format":"mp3","size_bytes":3,"model":"v"})"
                                   : JOB_IMAGE_ANSWER;
    const std::string key = key_sent(args, answer);
    // The 33 is the hyphen and 32 digits: the name "c1" gives a key of 35 characters.
    EXPECT_TRUE(key.starts_with(name + "-") && key.size() == name.size() + 33) << key;
  }
}

TEST_F(JobKey, ANameOutsideTheRuleIsAUsageFailure) {
  const auto rule = [](const std::string& shown) {
    return "--idempotency-key takes 1 to 200 printable ASCII characters without spaces, got '" + shown + "'\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string long_name(201, 'k');
  // An empty name, one of 201 characters, a space, a non-ASCII letter, a tab and DEL. The message
  // shows DEL as the four characters \x7f, but the tab and the letter as they came. A flag with
  // nothing behind it gets a message of its own.
  const Case cases[] = {
      {{"image", "p", "--idempotency-key", ""}, rule("")},
      {{"image", "p", "--idempotency-key", long_name}, rule(long_name)},
      {{"video", "p", "--idempotency-key", "run 1"}, rule("run 1")},
      {{"media", "edit", "shot.png", "x", "--idempotency-key", "lauf-\xc3\xa4"}, rule("lauf-\xc3\xa4")},
      {{"media", "ask", "notes.md", "q", "--idempotency-key", "tab\there"}, rule("tab\there")},
      {{"chat", "hi", "--idempotency-key", "nul\x7f"}, rule("nul\\x7f")},
      {{"image", "p", "--idempotency-key"}, "--idempotency-key needs a value\n"},
      {{"chat", "hi", "--idempotency-key"}, "--idempotency-key needs a value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after the loop, so it covers all the cases: none of them reached the gateway.
  EXPECT_EQ(gateway.request_count(), 0u);
}
