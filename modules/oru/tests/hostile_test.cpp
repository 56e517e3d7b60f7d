// Answers and helpers that try to do harm: format words that name other
// places or no place at all, locations full of characters JSON must escape,
// and a `secrets` command that floods its output or ignores its input.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testing/fake_gateway.hpp>

#include "base64.hpp"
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
      {"NUL inside", std::string("png\0.txt", 8), std::string("png\0.txt", 8) + ": Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway.push(Answer::json(200, images_answer({{oru::base64::encode(PNG), c.format}})));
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
  gateway.push(Answer::json(200, images_answer({{oru::base64::encode(PNG), ""}})));
  const RunResult r = sandbox.run({"image", "a duck"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("-0.bin\n")) << r.out;
  EXPECT_EQ(testing_support::read_file(r.out.substr(0, r.out.size() - 1)), PNG);
}

TEST_F(Hostile, JsonLocationsEscapeQuotesBackslashesAndControlCharacters) {
  // HOME, the format word and an address all carry the characters.
  const std::string home = sandbox.root() + "/ho\"me\\\x01\t\n\x1f\x7f";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  sandbox.set_env("HOME", home);
  const std::string address = "https://cdn.example/\"a\"\\b\x02\r\n\x1b[31m";
  const std::string format = "p\"n\\g\b\f";
  gateway.push(Answer::json(200, images_answer({{oru::base64::encode(PNG), format}, {address, "png"}})));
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
      "ho\\\"me\\\\\\u0001\\t\\n\\u001f\x7f/Pictures/generated/oru-image-" + millis + "-0.p\\\"n\\\\g\\b\\f";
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
       "echo '" + key + "'\n"
       "i=0\nwhile [ $i -lt 4096 ]; do printf '%1023s\\n' ''; i=$((i+1)); done"},
      {"megabytes on stderr", "i=0\nwhile [ $i -lt 4096 ]; do printf '%1023s\\n' '' >&2; i=$((i+1)); done\n"
                              "echo '" + key + "'"},
      {"never reads stdin", "echo '" + key + "'"},
      {"reads stdin to its end", "while read -r line; do :; done\necho '" + key + "'"},
  };
  gateway.set_default(Answer::json(200, images_answer({{oru::base64::encode(PNG), "png"}})));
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
