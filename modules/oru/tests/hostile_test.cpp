// Answers, surroundings and helpers that try to do harm: format words that
// name other places or no place at all, locations full of characters JSON must
// escape or a terminal would obey, proxies, bombs and oversized answers, files
// swapped under the program, and a `secrets` command that floods its output,
// ignores its input or leaves a process behind.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testing/fake_gateway.hpp>
#include <testing/raw_server.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"

namespace fs = std::filesystem;
using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::Answer;
using testing_support::FakeGateway;

namespace {

const std::string PNG = "\x89PNG\r\n\x1a\nhostile";

// A JSON string literal holding `text`, every byte below 0x20 as \u00XX.
std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

std::string images_answer(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string body = R"({"images":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    body += fmt::format(R"({}{{"base64":{},"format":{},"index":{}}})", i ? "," : "", json_text(items[i].first),
                        json_text(items[i].second), i);
  }
  return body + "]}";
}

// Every file and folder under `root`, as paths relative to it.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    all.insert(fs::relative(e.path(), root).string());
  }
  return all;
}

class Hostile : public ::testing::Test {
 protected:
  Hostile() {
    sandbox.set_key();
    sandbox.set_base_url(gateway.url());
  }
  FakeGateway gateway;
  Sandbox sandbox;
};

}  // namespace

TEST_F(Hostile, FormatWordsNeverLeaveTheGalleryNorLeaveAPartialFile) {
  struct Case {
    std::string what;
    std::string format;
    std::string err_tail;  // after "cannot write {gallery}/oru-image-{T}-0."
  };
  const Case cases[] = {
      {"parent folder", "../x", "../x: No such file or directory (os error 2)"},
      {"sub-folder", "a/b", "a/b: No such file or directory (os error 2)"},
      {"absolute", "/etc/passwd", "/etc/passwd: No such file or directory (os error 2)"},
      {"too long for a name", std::string(300, 'p'), std::string(300, 'p') + ": File name too long (os error 36)"},
      {"NUL inside", std::string("png\0.txt", 8), "png\\x00.txt: Invalid argument (os error 22)"},
      {"line feed and escapes", "png\n/h/x.png\x1b[31m",
       "png\\x0a/h/x.png\\x1b[31m: No such file or directory (os error 2)"},
      {"escape sequence", "png\x1b]52;c;aGk=\x07", "png\\x1b]52;c;aGk=\\x07: Invalid argument (os error 22)"},
      {"tab", "p\tng", "p\tng: Invalid argument (os error 22)"},
      {"C1 control",
       "png\xc2\x9b"
       "31m",
       "png\\xc2\\x9b31m: Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway.push(Answer::json(200, images_answer({{zelto_util::base64::encode(PNG), c.format}})));
    const RunResult r = sandbox.run({"image", "a duck"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string head = "zelto-oru: cannot write " + sandbox.gallery() + "/oru-image-";
    const std::string tail = "-0." + c.err_tail + "\n";
    ASSERT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << r.err;
    const std::string millis = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
    EXPECT_TRUE(std::regex_match(millis, std::regex("[0-9]+"))) << r.err;
    // The folder was made for the item, and nothing else anywhere under HOME.
    EXPECT_EQ(tree(sandbox.home()), (std::set<std::string>{"Pictures", "Pictures/generated"}));
  }
}

TEST_F(Hostile, AnEmptyFormatIsSavedAsBin) {
  gateway.push(Answer::json(200, images_answer({{zelto_util::base64::encode(PNG), ""}})));
  const RunResult r = sandbox.run({"image", "a duck"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("-0.bin\n")) << r.out;
  EXPECT_EQ(testing_support::read_file(r.out.substr(0, r.out.size() - 1)), PNG);
}

TEST_F(Hostile, JsonLocationsEscapeQuotesBackslashesAndControlCharacters) {
  // HOME and an address carry the control characters (a format word with one is refused).
  const std::string home = sandbox.root() + "/ho\"me\\\x01\t\n\x1f\x7f";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  sandbox.set_env("HOME", home);
  const std::string address = "https://cdn.example/\"a\"\\b\x02\r\n\x1b[31m";
  const std::string format = "p\"n\\g";
  gateway.push(Answer::json(200, images_answer({{zelto_util::base64::encode(PNG), format}, {address, "png"}})));
  const RunResult r = sandbox.run({"image", "a duck", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  const auto parsed = nlohmann::json::parse(r.out);
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), 2u);
  const std::string saved = parsed[0].get<std::string>();
  EXPECT_EQ(parsed[1].get<std::string>(), address);
  EXPECT_EQ(testing_support::read_file(saved), PNG);

  const std::string millis = saved.substr(saved.rfind("oru-image-") + 10, 13);
  const std::string want_saved =
      "ho\\\"me\\\\\\u0001\\t\\n\\u001f\x7f/Pictures/generated/oru-image-" + millis + "-0.p\\\"n\\\\g";
  const std::string want_address = "https://cdn.example/\\\"a\\\"\\\\b\\u0002\\r\\n\\u001b[31m";
  EXPECT_EQ(r.out, "[\"" + sandbox.root() + "/" + want_saved + "\",\"" + want_address + "\"]\n");
}

TEST_F(Hostile, SecretsCommandThatFloodsOrIgnoresItsInput) {
  const std::string key = "sk-from-the-store-0b8e6c1d2f3a4e5f";
  sandbox.unset_env("ORU_API_KEY");
  sandbox.add_secret(key);
  struct Case {
    std::string what;
    std::string script;
  };
  const Case cases[] = {
      // 8 MiB of blank lines, with the key somewhere in them.
      {"megabytes around the key",
       "i=0\nwhile [ $i -lt 4096 ]; do printf '%1023s\\n' ''; i=$((i+1)); done\n"
       "echo '" +
           key +
           "'\n"
           "i=0\nwhile [ $i -lt 4096 ]; do printf '%1023s\\n' ''; i=$((i+1)); done"},
      {"megabytes on stderr",
       "i=0\nwhile [ $i -lt 4096 ]; do printf '%1023s\\n' '' >&2; i=$((i+1)); done\n"
       "echo '" +
           key + "'"},
      {"never reads stdin", "echo '" + key + "'"},
      {"reads stdin to its end", "while read -r line; do :; done\necho '" + key + "'"},
  };
  gateway.set_default(Answer::json(200, images_answer({{zelto_util::base64::encode(PNG), "png"}})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox.set_secrets_script(c.script);
    const std::size_t before = gateway.request_count();
    const RunResult r = sandbox.run({"image", "a duck"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(gateway.request_count(), before + 1);
    EXPECT_EQ(gateway.requests().back().header("X-API-Key"), key);
  }
}

namespace {

const std::string CHAT = R"({"id":"c1","model":"m","content":[{"type":"text","text":"Hello"}]})";

}  // namespace

TEST_F(Hostile, ProxiesNeverSeeAPlainHttpRequest) {
  testing_support::RawServer proxy;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    sandbox.set_env(name, proxy.url());
  }
  gateway.push(Answer::json(200, CHAT));
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\n");
  EXPECT_EQ(proxy.connection_count(), 0u);
  EXPECT_EQ(gateway.request_count(), 1u);
}

TEST_F(Hostile, AnHttpsOriginStillGoesThroughTheProxyTunnel) {
  testing_support::RawServer proxy;
  proxy.push({"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
  sandbox.set_env("https_proxy", proxy.url());
  sandbox.set_base_url("https://gateway.invalid");
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(proxy.connection_count(), 1u) << r.err;
}

TEST_F(Hostile, OnlyOneGzipCodingIsAccepted) {
  struct Case {
    std::string coding;  // the Content-Encoding header lines' values
    std::string shown;   // the value the failure quotes
  };
  const Case cases[] = {{"gzip, gzip, gzip", "gzip, gzip, gzip"},
                        {"deflate", "deflate"},
                        {"zstd", "zstd"},
                        {"br", "br"},
                        {"gzip\r\nContent-Encoding: gzip", "gzip"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    gateway.push(Answer::raw_bytes("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: " +
                                   c.coding + "\r\nContent-Length: 2\r\n\r\n{}"));
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelto-oru: oru: http error: the answer's content coding '" + c.shown +
                         "' is not accepted (only one gzip is)\n");
  }
  Answer one = Answer::json(200, CHAT);
  one.gzip = true;
  gateway.push(one);
  EXPECT_EQ(sandbox.run({"chat", "hi"}).out, "Hello\n");
}

TEST_F(Hostile, ABodyPastTwoGibibytesIsRefusedBeforeItIsRead) {
  gateway.push(Answer::raw_bytes(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2147483649\r\n\r\n{\"id\":"));
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelto-oru: oru: http error: the answer body is larger than the limit of 2 GiB\n");
}

TEST_F(Hostile, TheStatusIsTheOneTheHttpLibraryRead) {
  gateway.push(Answer::raw_bytes("HTTP/1.1  200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(CHAT.size()) + "\r\n\r\n" + CHAT));
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\n");
}

TEST_F(Hostile, OversizedKeysAndHeadersAreNamedAsSuch) {
  sandbox.unset_env("ORU_API_KEY");
  sandbox.set_secrets_script("i=0\nwhile [ $i -lt 600 ]; do printf '%s' '" + std::string(1000, 'k') +
                             "'; i=$((i+1)); done");
  RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelto-oru: oru: 0 invalid_api_key: API key is too large to send (600000 bytes; at most 262144)\n");
  EXPECT_EQ(gateway.request_count(), 0u);

  sandbox.set_key();
  gateway.push(Answer::json(200, CHAT, {{"X-Padding", std::string(200000, 'p')}}));
  r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelto-oru: oru: http error: an answer header is too large (over 100 KiB on one line)\n");
}

TEST_F(Hostile, GatewayTextNeverDrivesTheTerminal) {
  // A gateway error message: one failure line, whatever it holds.
  gateway.push(
      Answer::json(400, R"({"error":{"code":"bad","message":"no\nzelto-oru: saved /tmp/x.png\u001b[2J\u0007"}})"));
  RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelto-oru: oru: 400 bad: no\\x0azelto-oru: saved /tmp/x.png\\x1b[2J\\x07\n");

  // Address items: one line each; --json keeps the faithful form.
  const std::string address = "https://cdn.example/a\n~/.ssh/id_rsa\x1b]52;c;cm0gLXJmIH4=\x07";
  gateway.set_default(Answer::json(200, images_answer({{address, "png"}})));
  r = sandbox.run({"image", "a duck"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "https://cdn.example/a\\x0a~/.ssh/id_rsa\\x1b]52;c;cm0gLXJmIH4=\\x07\n");
  r = sandbox.run({"image", "a duck", "--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out)[0].get<std::string>(), address);

  // A body that is not JSON: the preview is cut to 300 bytes, then escaped.
  gateway.set_default(Answer::json(200, std::string(400, '\0')));
  r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  std::string preview;
  for (int i = 0; i < 300; ++i) {
    preview += "\\x00";
  }
  EXPECT_NE(r.err.find("  body preview: " + preview + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\0'), std::string::npos);
}

TEST_F(Hostile, ARefusedBaseUrlNeverShowsItsUserInformation) {
  struct Case {
    std::string url, err;
  };
  const Case cases[] = {
      {"https://sk-token-0123456789abcdef@gateway.example/v1",
       "ORU_BASE_URL must not contain user information (a name or token before '@'); got "
       "'https://***@gateway.example/v1'"},
      {"http://user:pw-0123456789abcdef@127.0.0.1:9",
       "ORU_BASE_URL must not contain user information (a name or token before '@'); got 'http://***@127.0.0.1:9'"},
      {"https:///v1", "ORU_BASE_URL must name a host; got 'https:///v1'"},
      {"https://gate way.example",
       "ORU_BASE_URL must not contain blanks or control characters; got "
       "'https://gate way.example'"},
      {"http://gateway.example",
       "ORU_BASE_URL must be an https:// URL, or http:// to a loopback host "
       "(127.0.0.0/8, [::1], localhost); got 'http://gateway.example'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    sandbox.set_base_url(c.url);
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelto-oru: " + c.err + "\n");
  }
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(Hostile, ASecretsHelperCannotHoldTheCommandThroughABackgroundProcess) {
  const std::string key = "sk-from-the-store-7d1e9a0b2c3f4e5d";
  sandbox.unset_env("ORU_API_KEY");
  sandbox.add_secret(key);
  // The background process keeps the helper's output open long after the helper exits.
  sandbox.set_secrets_script("sleep 1000 &\necho $! > \"$HOME/background.pid\"\necho '" + key + "'");
  gateway.push(Answer::json(200, CHAT));
  const RunResult r = sandbox.run({"chat", "hi"});
  const std::string pid = testing_support::read_file(sandbox.home() + "/background.pid");
  if (!pid.empty()) {
    ::kill(std::stoi(pid), SIGKILL);
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\n");
  ASSERT_EQ(gateway.request_count(), 1u);
  EXPECT_EQ(gateway.requests().back().header("X-API-Key"), key);
}

TEST_F(Hostile, TheEditedFileIsOpenedOnce) {
  const std::string path = sandbox.root() + "/shot.png";
  testing_support::write_file(path, PNG);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
  gateway.push(Answer::json(200, images_answer({{zelto_util::base64::encode(PNG), "png"}})));
  const RunResult r = sandbox.run({"media", "edit", "shot.png", "make it blue"});
  EXPECT_EQ(r.status, 0) << r.err;
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) {
      opens += (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) != 0;
    }
  }
  ::close(watch);
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(gateway.request_count(), 1u);
  EXPECT_NE(gateway.requests()[0].body.find(zelto_util::base64::encode(PNG)), std::string::npos);
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizers reserve far more address space than any limit here allows.
TEST_F(Hostile, RunningOutOfMemoryIsAFailureNotACrash) {
  const std::string text(std::size_t{32} << 20, 'a');
  gateway.set_default(
      Answer::json(200, R"({"id":"c1","model":"m","content":[{"type":"text","text":")" + text + "\"}]}"));
  // Limits from too small for the body to large enough for everything: each
  // allocation along the way (body, reader, answer text) fails under one of them.
  int failures = 0;
  for (std::size_t mib = 32; mib <= 320; mib += 16) {
    SCOPED_TRACE(mib);
    const auto r = sandbox.run_watched({"chat", "hi"}, [done = false, mib](int pid, const std::string&) mutable {
      if (!done) {
        const rlimit limit{mib << 20, mib << 20};
        ::prlimit(pid, RLIMIT_AS, &limit, nullptr);
        done = true;
      }
    });
    EXPECT_EQ(r.signal, 0);
    if (r.status != 0) {
      ++failures;
      EXPECT_EQ(r.status, 1);
      const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      EXPECT_TRUE(last.starts_with("zelto-oru: ") && last.find("out of memory") != std::string::npos) << r.err;
    }
  }
  EXPECT_GT(failures, 0);
}
#endif
