// A gateway that breaks the exchange: every fault ends the command with its
// own error text and status 1, leaves no file in the gallery, and never shows
// the key. The answers that are large or deep still end well.
#include <dirent.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::Answer;
using testing_support::FakeGateway;
using testing_support::Fault;

namespace {

const std::string IMAGES = R"({"images":[{"base64":"iVBORw0KGgo=","format":"png","index":0}]})";

// Every name in the gallery folder, hidden temporaries included.
std::set<std::string> gallery_names(const Sandbox& s) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(s.gallery().c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") {
        names.insert(name);
      }
    }
    ::closedir(dir);
  }
  return names;
}

Answer cut(int status, std::string body, std::size_t at, bool gzip = false) {
  Answer a = Answer::json(status, std::move(body));
  a.fault = Fault::CutBody;
  a.cut_at = at;
  a.gzip = gzip;
  return a;
}

class Faults : public ::testing::Test {
 protected:
  Faults() {
    sandbox.set_key();
    sandbox.set_base_url(gateway.url());
  }
  FakeGateway gateway;
  Sandbox sandbox;
};

}  // namespace

TEST_F(Faults, BrokenExchangesFailWithTheirTextAndSaveNothing) {
  // A large body, so that its gzip form is long enough to cut in the middle.
  std::string big_images = R"({"images":[)";
  for (int i = 0; i < 200; ++i) {
    big_images += fmt::format(R"({}{{"base64":"{}","format":"png","index":{}}})", i ? "," : "",
                              zelto_util::base64::encode(fmt::format("image number {}", i)), i);
  }
  big_images += "]}";
  struct Case {
    std::string what;
    Answer answer;
    std::string err;  // a pattern, after "zelto-oru: oru: http error: "
  };
  const Case cases[] = {
      {"closed before the status line", Answer::close_without_answer(), "Empty reply from server"},
      {"closed after the headers", cut(200, IMAGES, 0), "transfer closed with 63 bytes remaining to read"},
      {"closed mid-body", cut(200, IMAGES, 31), "transfer closed with 32 bytes remaining to read"},
      {"gzip body cut short", cut(200, big_images, 200, true), "transfer closed with [0-9]+ bytes remaining to read"},
      {"malformed status line", Answer::raw_bytes("HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\n{}"),
       "Unsupported response code in HTTP response"},
      {"truncated status line", Answer::raw_bytes("HTTP/1.1 20"), "Empty reply from server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway.push(c.answer);
    const RunResult r = sandbox.run({"image", "a duck"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("zelto-oru: oru: http error: " + c.err + "\n"))) << r.err;
    EXPECT_EQ(gallery_names(sandbox), std::set<std::string>{});
  }
  EXPECT_EQ(gateway.request_count(), std::size(cases)) << "a broken exchange was sent again";
}

// One real retry: the whole rule (three pauses, the fourth status is the
// error) is the client library's scripted table.
TEST_F(Faults, A503CutMidBodyIsRetriedThenReportedWithEmptyText) {
  gateway.push(cut(503, R"({"error":{"code":"busy","message":"try later"}})", 10));
  gateway.push(cut(400, R"({"error":{"code":"bad","message":"no such size"}})", 10));
  const RunResult r = sandbox.run({"image", "a duck"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[sdk] POST /oru/v1/images/generate returned 503 Service Unavailable, will retry\n"
            "[sdk] Retry 1/3 for POST /oru/v1/images/generate in 500ms\n"
            "zelto-oru: oru: 400 Bad Request: \n");
  EXPECT_EQ(gateway.request_count(), 2u);
  EXPECT_EQ(gallery_names(sandbox), std::set<std::string>{});
}

TEST_F(Faults, JsonNestedFarTooDeepIsAJsonError) {
  const std::size_t depth = 100000;
  const std::string deep_unknown = R"({"images":[],"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const std::string deep_images = R"({"images":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  std::string deep_tool_input = R"({"content":[{"type":"tool_use","input":)";
  for (std::size_t i = 0; i < depth; ++i) {
    deep_tool_input += R"({"a":)";
  }
  deep_tool_input += "1" + std::string(depth, '}') + "}]}";
  struct Case {
    std::string what;
    std::string command;
    std::string path;
    std::string body;
    std::string err;
  };
  const Case cases[] = {
      {"in an unknown member", "image", "/oru/v1/images/generate", deep_unknown,
       "oru: json error: nesting deeper than 1024 levels at line 1 column 1042"},
      {"in a list of records", "image", "/oru/v1/images/generate", deep_images,
       "oru: json error: nesting deeper than 1024 levels at line 1 column 1036"},
      {"in a member that holds any JSON", "chat", "/oru/v1/chat", deep_tool_input,
       "oru: json error: nesting deeper than 1024 levels at line 1 column 5160"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway.push(Answer::json(200, c.body));
    const RunResult r = sandbox.run({c.command, "a duck"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The diagnostic line with its preview comes first; the failure line ends the output.
    EXPECT_TRUE(r.err.starts_with("[sdk] JSON decode error on " + c.path + ": ")) << r.err.substr(0, 300);
    EXPECT_TRUE(r.err.ends_with("\nzelto-oru: " + c.err + "\n"))
        << r.err.substr(r.err.size() - std::min<std::size_t>(r.err.size(), 300));
    EXPECT_EQ(gallery_names(sandbox), std::set<std::string>{});
  }
}

// Many more items than the descriptors the program may hold: one descriptor
// kept per saved file, or per item decoded, would fail long before the end.
TEST_F(Faults, ManyMoreImagesThanDescriptorsAreAllSaved) {
  const int count = 400;
  sandbox.set_open_files_limit(48);
  std::string body = R"({"images":[)";
  for (int i = 0; i < count; ++i) {
    body += fmt::format(R"({}{{"base64":"{}","format":"png","index":{}}})", i ? "," : "",
                        zelto_util::base64::encode(fmt::format("image {}", i)), i);
  }
  body += "]}";
  gateway.push(Answer::json(200, body));
  const RunResult r = sandbox.run({"image", "many", "--count", std::to_string(count)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> printed;
  for (std::size_t start = 0; start < r.out.size();) {
    const std::size_t end = r.out.find('\n', start);
    printed.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(printed.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(printed[i].ends_with(fmt::format("-{}.png", i))) << printed[i];
    ASSERT_EQ(testing_support::read_file(printed[i]), fmt::format("image {}", i)) << printed[i];
  }
  EXPECT_EQ(gallery_names(sandbox).size(), static_cast<std::size_t>(count));
}

#if !defined(ORU_TEST_UNDER_ASAN)
// The sanitizers' shadow memory would swamp the measure.
TEST_F(Faults, AnAnswerOfMillionsOfTinyBlocksCostsAboutItsSize) {
  std::string body = R"({"id":"c1","model":"m","content":[)";
  const std::size_t blocks = 1000000;
  body.reserve(body.size() + blocks * 27 + 2);
  for (std::size_t i = 0; i < blocks; ++i) {
    body += i ? R"(,{"type":"text","text":"a"})" : R"({"type":"text","text":"a"})";
  }
  body += "]}";
  // The same program on a one-block answer: what it needs whatever it is sent.
  gateway.push(Answer::json(200, R"({"id":"c1","model":"m","content":[{"type":"text","text":"a"}]})"));
  const auto small = sandbox.run_watched({"chat", "hi"}, nullptr);
  ASSERT_EQ(small.status, 0) << small.err;
  gateway.push(Answer::json(200, body));
  const auto many = sandbox.run_watched({"chat", "hi"}, nullptr);
  EXPECT_EQ(many.status, 1);
  EXPECT_EQ(many.out, "");
  EXPECT_TRUE(many.err.starts_with("[sdk] JSON decode error on /oru/v1/chat: ")) << many.err.substr(0, 300);
  // Ten million tokens: refused by their count before the reader indexes them.
  EXPECT_TRUE(std::regex_search(many.err, std::regex("\nzelto-oru: oru: json error: more than 4194304 JSON tokens "
                                                     "\\(keltram_sdk::MAX_JSON_TOKENS\\) at line 1 column [0-9]+\n$")))
      << many.err.substr(many.err.size() - std::min<std::size_t>(many.err.size(), 300));
  const long body_kib = static_cast<long>(body.size() >> 10);
  EXPECT_LE(many.max_rss_kib, small.max_rss_kib + body_kib * 3 / 2)
      << "peak " << many.max_rss_kib << " KiB for a body of " << body_kib << " KiB (" << small.max_rss_kib
      << " KiB for one block)";
}
#endif
