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

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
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

const std::string HOSTILE_PNG = "\x89PNG\r\n\x1a\nhostile";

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
  struct RefusedUrl {
    std::string url, err;
  };
  // Each ORU_BASE_URL refused with its line before anything is sent.
  void expect_refused(std::span<const RefusedUrl> cases) {
    for (const RefusedUrl& c : cases) {
      SCOPED_TRACE(c.url);
      sandbox.set_base_url(c.url);
      const RunResult r = sandbox.run({"chat", "hi"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "zelto-oru: " + c.err + "\n");
    }
    EXPECT_EQ(gateway.request_count(), 0u);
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
    gateway.push(Answer::json(200, images_answer({{zelto_util::base64::encode(HOSTILE_PNG), c.format}})));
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
  gateway.push(Answer::json(200, images_answer({{zelto_util::base64::encode(HOSTILE_PNG), ""}})));
  const RunResult r = sandbox.run({"image", "a duck"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("-0.bin\n")) << r.out;
  EXPECT_EQ(testing_support::read_file(r.out.substr(0, r.out.size() - 1)), HOSTILE_PNG);
}

TEST_F(Hostile, JsonLocationsEscapeQuotesBackslashesAndControlCharacters) {
  // HOME and an address carry the control characters (a format word with one is refused).
  const std::string home = sandbox.root() + "/ho\"me\\\x01\t\n\x1f\x7f";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  sandbox.set_env("HOME", home);
  const std::string address = "https://cdn.example/\"a\"\\b\x02\r\n\x1b[31m";
  const std::string format = "png";
  gateway.push(Answer::json(200, images_answer({{zelto_util::base64::encode(HOSTILE_PNG), format}, {address, "png"}})));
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
  EXPECT_EQ(testing_support::read_file(saved), HOSTILE_PNG);

  const std::string millis = saved.substr(saved.rfind("oru-image-") + 10, 13);
  const std::string want_saved =
      "ho\\\"me\\\\\\u0001\\t\\n\\u001f\x7f/Pictures/generated/oru-image-" + millis + "-0.png";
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
  gateway.set_default(Answer::json(200, images_answer({{zelto_util::base64::encode(HOSTILE_PNG), "png"}})));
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
  const std::string at = proxy.url().substr(7);
  std::size_t sent = 0;
  // A SOCKS proxy would carry the request as it is too: the key in clear text.
  for (const std::string scheme : {"http://", "socks5h://", "socks4://"}) {
    SCOPED_TRACE(scheme);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
      sandbox.set_env(name, scheme + at);
    }
    gateway.push(Answer::json(200, CHAT));
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello\n");
    EXPECT_EQ(proxy.connection_count(), 0u);
    EXPECT_EQ(gateway.request_count(), ++sent);
  }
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

TEST_F(Hostile, OnlyChunkedIsAcceptedAsATransferCoding) {
  // libcurl would undo each of these itself, however often they are stacked.
  const std::string codings[] = {"gzip, gzip, gzip, gzip, gzip, chunked",
                                 "zstd, chunked",
                                 "deflate, chunked",
                                 "gzip, chunked",
                                 "br, chunked",
                                 "identity, chunked"};
  const std::string chunks = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", CHAT.size(), CHAT);
  for (const std::string& coding : codings) {
    SCOPED_TRACE(coding);
    gateway.push(Answer::raw_bytes("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: " + coding +
                                   "\r\n\r\n" + chunks));
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelto-oru: oru: http error: the answer's content coding '" + coding +
                         "' is not accepted (only one gzip is)\n");
  }
  for (const std::string coding : {"chunked", "Chunked"}) {
    gateway.push(Answer::raw_bytes("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: " + coding +
                                   "\r\n\r\n" + chunks));
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello\n");
  }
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
  const std::string WANTED =
      "ORU_BASE_URL must be an https:// URL, or http:// to a loopback host (127.0.0.0/8, [::1], localhost)";
  const RefusedUrl cases[] = {
      {"https://sk-token-0123456789abcdef@gateway.example/v1",
       "ORU_BASE_URL must not contain user information (a name or token before '@'); got "
       "'https://***@gateway.example'"},
      {"http://user:pw-0123456789abcdef@127.0.0.1:9",
       "ORU_BASE_URL must not contain user information (a name or token before '@'); got 'http://***@127.0.0.1:9'"},
      {"https:///v1", "ORU_BASE_URL must name a host; got 'https://'"},
      {"https://gate way.example", "ORU_BASE_URL must not contain blanks or control characters"},
      {"http://gateway.example",
       "ORU_BASE_URL must be an https:// URL, or http:// to a loopback host "
       "(127.0.0.0/8, [::1], localhost); got 'http://gateway.example'"},
      // Only the scheme and host are surely not secret; user information is masked wherever it stands.
      {"http:user:pw-0123456789abcdef@evil.example", WANTED + "; got '***@evil.example'"},
      {"user:pw-0123456789abcdef@evil.example", WANTED + "; got '***@evil.example'"},
      {"http://evil.example/v1?token=pw-0123456789abcdef", WANTED + "; got 'http://evil.example'"},
      {"http://evil.example/pw-0123456789abcdef#pw-0123456789abcdef", WANTED + "; got 'http://evil.example'"},
      {"https://pw-0123456789abcdef\x1b@evil.example",
       "ORU_BASE_URL must not contain blanks or control characters; got 'https://***@evil.example'"},
  };
  sandbox.add_secret("pw-0123456789abcdef");
  expect_refused(cases);
}

TEST_F(Hostile, AnOriginIsReadWholeBeforeAnythingIsSent) {
  const std::string at = fmt::format("127.0.0.1:{}", gateway.port());
  const std::string HOST =
      "ORU_BASE_URL must name its host as a name, an IPv4 address or an IPv6 address in brackets ([::1])";
  const std::string PORT = "ORU_BASE_URL must have a port from 1 to 65535 after ':'";
  const std::string QUERY = "ORU_BASE_URL must not contain a query or a fragment ('?' or '#')";
  // Each of these posted elsewhere than asked, or failed only when sending.
  const RefusedUrl cases[] = {
      {"http://" + at + "#frag", QUERY + "; got 'http://" + at + "'"},
      {"http://" + at + "?token=pw-0123456789abcdef", QUERY + "; got 'http://" + at + "'"},
      {"http://" + at + "/v1/?", QUERY + "; got 'http://" + at + "'"},
      {"https://:443", "ORU_BASE_URL must name a host; got 'https://:443'"},
      {"https://[::1", HOST + "; got 'https://[::1'"},
      {"https://[::1]:8443x", PORT + "; got 'https://[::1]:8443x'"},
      {"https://a.example:99999", PORT + "; got 'https://a.example:99999'"},
      {"http://127.0.0.1:0", PORT + "; got 'http://127.0.0.1:0'"},
      // Without a scheme the value is quoted as well.
      {at,
       "ORU_BASE_URL must be an https:// URL, or http:// to a loopback host (127.0.0.0/8, [::1], localhost); got '" +
           at + "'"},
  };
  sandbox.add_secret("pw-0123456789abcdef");
  expect_refused(cases);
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
  testing_support::write_file(path, HOSTILE_PNG);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
  gateway.push(Answer::json(200, images_answer({{zelto_util::base64::encode(HOSTILE_PNG), "png"}})));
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
  EXPECT_NE(gateway.requests()[0].body.find(zelto_util::base64::encode(HOSTILE_PNG)), std::string::npos);
}

#if !defined(ORU_TEST_UNDER_ASAN)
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

namespace {

std::string chat_answer(std::string_view text) {
  return R"({"id":"c1","model":"m","content":[{"type":"text","text":)" + json_text(text) + "}]}";
}

}  // namespace

TEST_F(Hostile, AChatAnswerCannotDriveATerminalAndReachesAPipeByteForByte) {
  // A title change, a screen clear, a C1 sequence, DEL, bidirectional
  // controls, a carriage return and bytes of every kind around them.
  const std::string text =
      "t\x1b]0;owned\x07 c\x1b[2J \xc2\x9b"
      "31m \x7f \xe2\x80\xae"
      "gnp.exe\xe2\x81\xa6 \xe2\x80\xaa\xe2\x81\xa9 \xe2\x80\x8f tab\there\nline two\r\n\xc2\xa0"
      "caf\xc3\xa9";
  const std::string shown =
      "t\\x1b]0;owned\\x07 c\\x1b[2J \\xc2\\x9b31m \\x7f \\u{202e}gnp.exe\\u{2066} \\u{202a}\\u{2069} \xe2\x80\x8f "
      "tab\there\nline two\\x0d\n\xc2\xa0"
      "caf\xc3\xa9\n";
  testing_support::write_file(sandbox.root() + "/notes.md", "# notes\n");
  gateway.set_default(Answer::json(200, chat_answer(text)));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"chat", "hi"}, std::vector<std::string>{"media", "ask", "notes.md", "what?"}}) {
    SCOPED_TRACE(args[0]);
    sandbox.set_stdout_terminal(false);
    RunResult r = sandbox.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text + "\n");
    sandbox.set_stdout_terminal(true);
    r = sandbox.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown);
  }
}

TEST_F(Hostile, ALongAnswerIsEscapedWithoutCuttingACharacter) {
  // Long enough to be written in several pieces, with a character across each seam.
  std::string text;
  while (text.size() < 300 * 1024) {
    text += "\xe2\x80\xae\xc3\xa9\x1b\xf0\x9f\xa6\x86 x";
  }
  std::string shown;
  for (std::size_t i = 0; i < text.size() / 12; ++i) {
    shown += "\\u{202e}\xc3\xa9\\x1b\xf0\x9f\xa6\x86 x";
  }
  gateway.push(Answer::json(200, chat_answer(text)));
  sandbox.set_stdout_terminal(true);
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == shown + "\n") << "the output differs from the escaped text";
}

TEST_F(Hostile, OnlyMediaFormatWordsBecomeExtensions) {
  struct Case {
    std::string format, extension;
  };
  const Case cases[] = {
      {std::string(300, 'p'), "bin"},
      {"png", "png"},
      {"JPEG", "JPEG"},
      {"webp", "webp"},
      {"mp4", "mp4"},
      {"flac", "flac"},
      {"html", "bin"},
      {"svg", "bin"},
      {"xhtml", "bin"},
      {"exe", "bin"},
      {"sh", "bin"},
      {"png.html", "bin"},
      {"\xe2\x80\xaegnp.exe", "bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    gateway.push(Answer::json(200, images_answer({{zelto_util::base64::encode(HOSTILE_PNG), c.format}})));
    const RunResult r = sandbox.run({"image", "a duck"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("-0." + c.extension + "\n")) << r.out;
    EXPECT_EQ(testing_support::read_file(r.out.substr(0, r.out.size() - 1)), HOSTILE_PNG);
  }
}

TEST_F(Hostile, TheGalleryPageNeverLinksADocumentThatCanRunScript) {
  const std::string g = sandbox.gallery();
  fs::create_directories(g);
  for (const std::string name : {"a.png", "b.svg", "c.html", "d.XHTML", "e.xml", "f.txt", "g\xe2\x80\xaegnp.exe"}) {
    testing_support::write_file(g + "/" + name, "<svg onload=alert(1)>");
  }
  const RunResult r = sandbox.run({"gallery", "--html"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string u = "file://" + g + "/";
  EXPECT_NE(r.out.find("href=\"" + u + "a.png\""), std::string::npos);
  EXPECT_NE(r.out.find("href=\"" + u + "f.txt\""), std::string::npos);
  // An svg shows through <img>, where no script runs, and is not linked.
  EXPECT_NE(r.out.find("<img src=\"" + u + "b.svg\""), std::string::npos);
  for (const std::string name : {"b.svg", "c.html", "d.XHTML", "e.xml"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.out.find("href=\"" + u + name), std::string::npos);
    EXPECT_NE(r.out.find("<span class=\"name\">" + name + "</span>"), std::string::npos);
  }
  EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_NE(r.out.find(">g\\u{202e}gnp.exe</a>"), std::string::npos);

  const RunResult listing = sandbox.run({"gallery"});
  EXPECT_NE(listing.out.find("/g\\u{202e}gnp.exe\n"), std::string::npos) << listing.out;
}

TEST_F(Hostile, OnlyCanonicalLoopbackAddressesAreTakenForPlainHttp) {
  const std::string port = std::to_string(gateway.port());
  for (const std::string host :
       {"127.0.0.09", "127.000.0.1", "0127.0.0.1", "127.1", "127.0.1", "0x7f.0.0.1", "2130706433", "127.0.0.1.nip.io",
        "localhost.", "localhost.example", "127.0.0.256", "[::ffff:127.0.0.1]", "[0:0:0:0:0:0:0:1]"}) {
    SCOPED_TRACE(host);
    sandbox.set_base_url("http://" + host + ":" + port);
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "zelto-oru: ORU_BASE_URL must be an https:// URL, or http:// to a loopback host (127.0.0.0/8, "
              "[::1], localhost); got 'http://" +
                  host + ":" + port + "'\n");
  }
  EXPECT_EQ(gateway.request_count(), 0u);
  // The name is pinned to the loopback addresses: a resolver that says otherwise is never asked.
  sandbox.set_env("HOSTALIASES", sandbox.root() + "/aliases");
  testing_support::write_file(sandbox.root() + "/aliases", "localhost gateway.invalid\n");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    gateway.push(Answer::json(200, CHAT));
    sandbox.set_base_url("http://" + host + ":" + port + "/");
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello\n");
  }
  EXPECT_EQ(gateway.request_count(), 2u);
}

TEST_F(Hostile, AnAnswerWithMoreMediaThanAskedForSavesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::size_t items;
    std::string err;  // the failure line; the library's reading stops at the first item past the count
  };
  const Case cases[] = {
      {{"image", "a duck", "--count", "1"}, 3, "oru: json error: more images than the 1 asked for"},
      {{"image", "a duck", "--count", "2"}, 2000, "oru: json error: more images than the 2 asked for"},
      {{"image", "a duck"}, 11, "gateway returned 11 media, more than the limit of 10"},
      {{"image", "a duck", "--count", "0"}, 11, "gateway returned 11 media, more than the limit of 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::pair<std::string, std::string>> items(c.items, {zelto_util::base64::encode(HOSTILE_PNG), "png"});
    const std::string body = images_answer(items);
    gateway.push(Answer::json(200, body));
    const RunResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err.starts_with("oru: json error: ")) {
      // At the item past the count: the first one's length, and its comma, times the count.
      const std::size_t item = body.find(R"(,{"base64")") - body.find(R"({"base64")") + 1;
      const std::size_t asked = std::stoul(c.args.back());
      const std::size_t column = body.find(R"({"base64")") + item * asked + 1;
      EXPECT_TRUE(r.err.starts_with("[sdk] JSON decode error on /oru/v1/images/generate: ")) << r.err;
      EXPECT_TRUE(r.err.ends_with(fmt::format("\nzelto-oru: {} at line 1 column {}\n", c.err, column))) << r.err;
    } else {
      EXPECT_EQ(r.err, "zelto-oru: " + c.err + "\n");
    }
    EXPECT_FALSE(fs::exists(sandbox.gallery()));
  }
  std::vector<std::pair<std::string, std::string>> ten(10, {zelto_util::base64::encode(HOSTILE_PNG), "png"});
  gateway.push(Answer::json(200, images_answer(ten)));
  const RunResult r = sandbox.run({"image", "a duck"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 10);
}

TEST_F(Hostile, NothingIsSentWhenTheMediaCouldNotBeSaved) {
  gateway.set_default(Answer::json(200, images_answer({{zelto_util::base64::encode(HOSTILE_PNG), "png"}})));
  testing_support::write_file(sandbox.root() + "/shot.png", HOSTILE_PNG);
  const std::vector<std::vector<std::string>> commands = {{"image", "a duck"},
                                                          {"media", "edit", "shot.png", "make it blue"}};
  const std::string g = sandbox.gallery();
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string err;
  };
  const Case cases[] = {
      {"HOME unset", [&] { sandbox.unset_env("HOME"); }, "HOME unset"},
      {"a file on the way",
       [&] {
         sandbox.set_env("HOME", sandbox.home());
         testing_support::write_file(sandbox.home() + "/Pictures", "not a folder");
       },
       "cannot create " + g + ": Not a directory (os error 20)"},
      {"a gallery that is a link loop",
       [&] {
         fs::remove(sandbox.home() + "/Pictures");
         fs::create_directories(sandbox.home() + "/Pictures");
         fs::create_symlink("generated", g);
       },
       "cannot create " + g + ": Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      const RunResult r = sandbox.run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "zelto-oru: " + c.err + "\n");
    }
  }
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(Hostile, ADanglingLinkOrAHomeThatIsNoHomeSendsNothing) {
  gateway.set_default(Answer::json(200, images_answer({{zelto_util::base64::encode(HOSTILE_PNG), "png"}})));
  const std::string g = sandbox.gallery();
  fs::create_directories(sandbox.home() + "/Pictures");
  fs::create_symlink(sandbox.root() + "/gone", g);
  fs::create_symlink(sandbox.root() + "/gone", sandbox.root() + "/out");
  struct Case {
    std::vector<std::string> args;
    std::string home;
    std::string err;
  };
  const std::string missing = ": No such file or directory (os error 2)";
  const Case cases[] = {
      // stat alone takes a link to nothing for a folder not made yet.
      {{"image", "a duck"}, sandbox.home(), "cannot create " + g + missing},
      {{"image", "a duck", "--out-dir", "out"}, sandbox.home(), "cannot create out" + missing},
      {{"image", "a duck", "--out-dir", "out/sub"}, sandbox.home(), "cannot create out/sub" + missing},
      // An empty or relative HOME would put the gallery under the working folder.
      {{"image", "a duck"}, "", "HOME unset"},
      {{"image", "a duck"}, "rel", "HOME is not an absolute path: rel"},
      {{"gallery"}, "", "HOME unset"},
      {{"gallery", "--html"}, "rel", "HOME is not an absolute path: rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("HOME={} {}", c.home, fmt::join(c.args, " ")));
    sandbox.set_env("HOME", c.home);
    const RunResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelto-oru: " + c.err + "\n");
  }
  EXPECT_EQ(gateway.request_count(), 0u);
  EXPECT_FALSE(fs::exists(sandbox.root() + "/rel")) << "nothing made under the working folder";
  EXPECT_FALSE(fs::exists(sandbox.root() + "/gone"));

  // Saving elsewhere needs no HOME.
  sandbox.set_env("HOME", "");
  const RunResult r = sandbox.run({"image", "a duck", "-o", "duck.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "duck.png\n");
}

TEST_F(Hostile, ClosedStandardStreamsAreNeverTakenByAFile) {
  // Started with stdin and stdout closed: the answer's socket or a saved
  // file would otherwise become descriptor 1 and receive the output.
  const std::string wrapper = sandbox.root() + "/closed-streams";
  testing_support::write_file(wrapper, std::string("#!/bin/sh\nexec 0<&- 1>&- \"") + ORU_BINARY + "\" \"$@\"\n", 0755);
  sandbox.set_program(wrapper);
  Answer closing = Answer::json(200, CHAT);
  closing.close = true;
  gateway.push(closing);
  RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Answer image = Answer::json(200, images_answer({{zelto_util::base64::encode(HOSTILE_PNG), "png"}}));
  image.close = true;
  gateway.push(image);
  r = sandbox.run({"image", "a duck"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(tree(sandbox.gallery()).size(), 1u);
  EXPECT_EQ(testing_support::read_file(sandbox.gallery() + "/" + *tree(sandbox.gallery()).begin()), HOSTILE_PNG);
}
