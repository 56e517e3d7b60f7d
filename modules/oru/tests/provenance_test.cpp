// What a saved medium remembers (extended attributes read back with
// getxattr), where --out and --out-dir put it, and the gallery's views over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"

namespace fs = std::filesystem;
using oru_test::lines;
using oru_test::RunResult;
using oru_test::Sandbox;
using oru_test::TINY_PNG;
using testing_support::Answer;
using testing_support::FakeGateway;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// The same picture is put in each item of the faked answers, so a saved file can be compared byte
// for byte with TINY_PNG.
const std::string TINY_PNG_B64 = zelto_util::base64::encode(TINY_PNG);

// attributes_of asks for these names and no others. An attribute outside the list does not show up
// in the maps the tests compare, so a name to be checked has to be added here first.
const char* const ATTRIBUTES[] = {"user.xdg.comment",     "user.xdg.creator",          "user.zelto-oru.kind",
                                  "user.zelto-oru.model", "user.zelto-oru.request-id", "user.zelto-oru.source"};

// Every attribute of ATTRIBUTES that `path` holds.
std::map<std::string, std::string> attributes_of(const std::string& path) {
  std::map<std::string, std::string> found;
  for (const char* name : ATTRIBUTES) {
    // 64 KiB is the most Linux allows for one attribute's value, so the buffer cannot be too
    // small. getxattr returns the length and adds no terminating zero, which is why the value is
    // cut to `n` below.
    std::string value(1 << 16, '\0');
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (n >= 0) {
      found[name] = value.substr(0, static_cast<std::size_t>(n));
    } else {
      // ENODATA means the file exists without this attribute, which is a normal result. With
      // another error, such as a path that does not exist, the test fails instead of seeing an
      // empty map that could pass for "nothing recorded".
      EXPECT_EQ(errno, ENODATA) << path << " " << name;
    }
  }
  return found;
}

void set_attribute(const std::string& path, const std::string& name, const std::string& value) {
  // Flags of 0 create the attribute or replace it. A failed ASSERT returns from this helper alone;
  // the caller carries on, with the failure already recorded.
  ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

// Whether the file system under `dir` keeps user attributes; the tests that need them skip otherwise.
bool keeps_user_attributes(const std::string& dir) {
  // Support is found by trying, since it depends on the file system and its mount. The probe is
  // removed again because tests count a folder's entries and list the gallery, where a file left
  // behind would be one too many.
  const std::string probe = dir + "/.probe";
  write_file(probe, "");
  const bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return kept;
}

// `extra` goes inside the outer object right after the array, so it has to bring its own leading
// comma: `,"model":"answered"` gives {"images":[...],"model":"answered"}. The doubled braces are
// fmt's way of writing a literal one.
std::string images_answer(int count, const std::string& extra = "") {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) {
    items.push_back(fmt::format(R"({{"base64":"{}","format":"png","index":{}}})", TINY_PNG_B64, i));
  }
  return fmt::format(R"({{"images":[{}]{}}})", fmt::join(items, ","), extra);
}

// A final newline ends the last line and does not start an empty one: "a\nb\n" gives two entries,
// and empty text gives none. A last line without a newline is kept, because substr clamps the huge
// length that npos - start yields.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// A sandbox with a key, pointed at a fake gateway that answers from a queue. Tests push an answer
// before each run that is meant to reach the gateway, and read request_count to show that a run
// sent nothing.
class Saved : public ::testing::Test {
 protected:
  Saved() {
    sandbox.set_key();
    sandbox.set_base_url(gateway.url());
  }
  // The check sits here and not in the constructor because GTEST_SKIP returns from the function it
  // is in, in a form a constructor does not allow. A skip in SetUp also keeps the test body from
  // running.
  void SetUp() override {
    if (!keeps_user_attributes(sandbox.root())) {
      GTEST_SKIP() << "the test folder's file system keeps no user extended attributes";
    }
  }
  // Commands are given relative names such as pics/duck.png, and the program resolves them against
  // the sandbox root. The test process has its own working folder, so it must go through this to
  // reach the same file.
  std::string at(const std::string& name) const { return sandbox.root() + "/" + name; }
  FakeGateway gateway;
  Sandbox sandbox;
};

// Built from the same version macro as the program's build, so a new version needs no change in
// the expectations.
const std::string CREATOR = fmt::format("zelto-oru {}", ORU_VERSION);

}  // namespace

TEST_F(Saved, EachFileRemembersWhatMadeIt) {
  write_file(at("shot.png"), TINY_PNG);
  // `want` is the whole map, compared for equality. An attribute left out of it is thereby
  // expected to be absent, as the request id is where neither body nor headers carry one.
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    testing_support::HeaderList headers;
    std::map<std::string, std::string> want;
  };
  // Seven bytes once decoded, in agreement with the size_bytes the speech answer below states.
  const std::string clip = zelto_util::base64::encode("ID3clip");
  const Case cases[] = {
      // The model the answer names, the request id from the body or the headers.
      {{"image", "a duck\non a pond ☃", "-m", "asked"},
       images_answer(1, R"(,"model":"answered")"),
       {{"X-ORU-Request-Id", "req-7"}},
       {{"user.xdg.comment", "a duck\non a pond ☃"},
        {"user.xdg.creator", CREATOR},
        {"user.zelto-oru.kind", "image"},
        {"user.zelto-oru.model", "answered"},
        {"user.zelto-oru.request-id", "req-7"}}},
      // No model in the answer: the one asked for; no request id: none kept.
      {{"image", "plain"},
       images_answer(1),
       {},
       {{"user.xdg.comment", "plain"},
        {"user.xdg.creator", CREATOR},
        {"user.zelto-oru.kind", "image"},
        {"user.zelto-oru.model", "grok-imagine-image"}}},
      {{"tts", "hello there"},
       fmt::format(R"({{"audio_base64":"{}","format":"mp3","size_bytes":7,"model":"voice-1"}})", clip),
       {},
       {{"user.xdg.comment", "hello there"},
        {"user.xdg.creator", CREATOR},
        {"user.zelto-oru.kind", "speech"},
        {"user.zelto-oru.model", "voice-1"}}},
      {{"media", "edit", "./shot.png", "make it blue", "--model", "m-edit"},
       images_answer(1, R"(,"request_id":"req-9")"),
       {},
       {{"user.xdg.comment", "make it blue"},
        {"user.xdg.creator", CREATOR},
        {"user.zelto-oru.kind", "edit"},
        {"user.zelto-oru.model", "m-edit"},
        {"user.zelto-oru.request-id", "req-9"},
        {"user.zelto-oru.source", "./shot.png"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    gateway.push(Answer::json(200, c.answer, c.headers));
    const RunResult r = sandbox.run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
    // The one line printed, less its newline, is used as a path without at(), because these runs
    // save into the sandbox's gallery and print the location in full.
    const std::map<std::string, std::string> got = attributes_of(r.out.substr(0, r.out.size() - 1));
    EXPECT_EQ(got, c.want);
    for (const auto& [name, value] : got) {
      // Attributes stay on the file and can be read long after the run, so TEST_KEY must not turn
      // up in a recorded value.
      EXPECT_EQ(value.find(oru_test::TEST_KEY), std::string::npos) << name;
    }
  }
}

TEST_F(Saved, OutSavesAsTheFileAndFurtherItemsBesideIt) {
  // The command gives no --count, yet three items come back and all are saved. How many files
  // there are follows from the answer, which is why --out has to be able to derive further names.
  gateway.push(Answer::json(200, images_answer(3)));
  fs::create_directories(at("pics"));
  const RunResult r = sandbox.run({"image", "three ducks", "-o", "pics/duck.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first item gets the exact name asked for, and item i after it gets -i before the
  // extension. The order printed is that of the answer.
  EXPECT_EQ(r.out, "pics/duck.png\npics/duck-1.png\npics/duck-2.png\n");
  EXPECT_EQ(r.err, "");
  for (const std::string name : {"duck.png", "duck-1.png", "duck-2.png"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(at("pics/" + name)), TINY_PNG);
    EXPECT_EQ(attributes_of(at("pics/" + name))["user.xdg.comment"], "three ducks");
  }
  // An exact count of entries: a temporary file left over from writing would make it four.
  EXPECT_EQ(std::distance(fs::directory_iterator(at("pics")), fs::directory_iterator()), 3) << "no temporary left";
  EXPECT_FALSE(fs::exists(sandbox.gallery())) << "nothing goes to the gallery";

  // A name without an extension, and the JSON form of the locations.
  gateway.push(Answer::json(200, images_answer(2)));
  // Edits a file the first run saved. With no extension in the name the number goes at the end,
  // and the png format of the answer adds none.
  const RunResult j = sandbox.run({"media", "edit", "--json", "pics/duck.png", "bluer", "--out", "edited"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out, "[\"edited\",\"edited-1\"]\n");
  // The source is recorded as it was typed, relative path included, and the further items carry it
  // as well as the first.
  EXPECT_EQ(attributes_of(at("edited-1"))["user.zelto-oru.source"], "pics/duck.png");
}

TEST_F(Saved, OutNeverReplacesAFile) {
  write_file(at("taken.png"), "mine");
  write_file(at("shot.png"), TINY_PNG);
  write_file(at("late-1.png"), "mine too");
  fs::create_directories(at("folder"));
  // Status 2 marks a command line that contradicts itself or lacks a value; status 1 marks a name
  // that the state of the disk rules out.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // All found before anything is sent.
  const Case before_sending[] = {
      {{"image", "x", "-o", "taken.png"}, 1, "zelto-oru: cannot write taken.png: File exists (os error 17)\n"},
      {{"image", "x", "-o", "folder"},
       1,
       "zelto-oru: cannot write folder: Is a directory (os error 21); to save into it, use --out-dir folder\n"},
      {{"image", "x", "-o", "missing/a.png"},
       1,
       "zelto-oru: cannot write missing/a.png: the folder missing does not exist\n"},
      {{"image", "x", "-o", "a.png", "--count", "2"},
       2,
       "--out saves one medium, and --count 2 asks for more; use --out-dir for several\n"},
      {{"image", "x", "-o", "a.png", "--out-dir", "d"}, 2, "--out and --out-dir do not go together\n"},
      {{"image", "x", "-o", ""}, 2, "--out needs a value\n"},
      {{"image", "x", "--out-dir"}, 2, "--out-dir needs a value\n"},
      {{"media", "edit", "shot.png", "x", "-o", "taken.png"},
       1,
       "zelto-oru: cannot write taken.png: File exists (os error 17)\n"},
  };
  for (const Case& c : before_sending) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after the loop, so it covers every refusal above: a request sent by one of them
  // would have been counted.
  EXPECT_EQ(gateway.request_count(), 0u);
  EXPECT_EQ(read_file(at("taken.png")), "mine");

  // A further item whose name is taken: what was saved stays, and is reported; the taken file stays too.
  gateway.push(Answer::json(200, images_answer(2)));
  // late.png itself is free, so the check before sending passes. The clash with late-1.png can
  // come to light only after the answer, when it is known that there is a second item.
  const RunResult r = sandbox.run({"image", "x", "-o", "late.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "late.png\n");
  EXPECT_EQ(r.err, "zelto-oru: cannot write late-1.png: File exists (os error 17)\n");
  EXPECT_EQ(read_file(at("late.png")), TINY_PNG);
  EXPECT_EQ(read_file(at("late-1.png")), "mine too");
}

// Nothing paid for is on disk unreported: a save that fails part-way prints
// the locations saved before the failure (lines, or the JSON array), then the
// failure line; nothing after the failing item is tried.
TEST_F(Saved, PartWaySaveReportsWhatItSavedBeforeTheFailure) {
  // A format word refused at the second of three items.
  gateway.push(Answer::json(
      200, fmt::format(R"({{"images":[{{"base64":"{0}","format":"png","index":0}},)"
                       R"({{"base64":"{0}","format":"a/b","index":1}},{{"base64":"{0}","format":"png","index":2}}]}})",
                       TINY_PNG_B64)));
  const RunResult lines = sandbox.run({"image", "x", "--out-dir", "d"});
  EXPECT_EQ(lines.status, 1);
  const std::vector<std::string> saved = lines_of(lines.out);
  ASSERT_EQ(saved.size(), 1u) << lines.out;
  EXPECT_TRUE(saved[0].starts_with("d/oru-image-") && saved[0].ends_with("-0.png")) << saved[0];
  EXPECT_EQ(read_file(at(saved[0])), TINY_PNG);
  // The items of one run share everything before their index, so cutting "-0.png" from the saved
  // name gives the start of the name that failed. The time in it could not be written out
  // beforehand.
  const std::string stem = saved[0].substr(0, saved[0].size() - std::string_view("-0.png").size());
  EXPECT_EQ(lines.err, fmt::format("zelto-oru: cannot write {}-1.a/b: No such file or directory (os error 2)\n", stem));
  EXPECT_EQ(std::distance(fs::directory_iterator(at("d")), fs::directory_iterator()), 1) << "the third was tried";

  // A derived --out name that is taken, with --json.
  write_file(at("q-1.png"), "mine");
  // Of the three names only q-1.png is taken. q-2.png is free, so its absence at the end shows
  // that the run stopped at the failure and did not skip over it.
  gateway.push(Answer::json(200, images_answer(3)));
  const RunResult json = sandbox.run({"image", "x", "--json", "-o", "q.png"});
  EXPECT_EQ(json.status, 1);
  // The array is closed and valid even though the run failed, so a script can still parse what was
  // saved.
  EXPECT_EQ(json.out, "[\"q.png\"]\n");
  EXPECT_EQ(json.err, "zelto-oru: cannot write q-1.png: File exists (os error 17)\n");
  EXPECT_EQ(read_file(at("q.png")), TINY_PNG);
  EXPECT_EQ(read_file(at("q-1.png")), "mine");
  EXPECT_FALSE(fs::exists(at("q-2.png"))) << "an item after the failing one was tried";
}

TEST_F(Saved, OutDirTakesTheUsualNamesAndIsCreated) {
  gateway.push(Answer::json(200, images_answer(2)));
  // Neither made nor made/here exists, so both levels have to be created.
  const RunResult r = sandbox.run({"image", "two", "--out-dir", "made/here"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> got = lines_of(r.out);
  ASSERT_EQ(got.size(), 2u) << r.out;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i]);
    EXPECT_TRUE(got[i].starts_with("made/here/oru-image-"));
    // Here the index counts from 0 and the first item carries it too, unlike --out, where the
    // first item keeps the plain name.
    EXPECT_TRUE(got[i].ends_with(fmt::format("-{}.png", i)));
    EXPECT_EQ(read_file(at(got[i])), TINY_PNG);
    EXPECT_EQ(attributes_of(at(got[i]))["user.zelto-oru.kind"], "image");
  }
  EXPECT_FALSE(fs::exists(sandbox.gallery()));

  // A folder that cannot be made is found before anything is sent.
  write_file(at("file"), "");
  // The gateway has already served the first run, so the count is taken afresh and compared, not
  // expected to be zero. Since "file" is a regular file, a folder cannot be made beneath it.
  const std::size_t sent = gateway.request_count();
  const RunResult bad = sandbox.run({"image", "x", "--out-dir", "file/sub"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "zelto-oru: cannot create file/sub: Not a directory (os error 20)\n");
  EXPECT_EQ(gateway.request_count(), sent);
}

namespace {

// A gallery of four files: two saved with attributes, one named as saved but
// without any, and one copied in by hand with attributes.
class GalleryViews : public ::testing::Test {
 protected:
  // The folder is created before the probe, which writes a file into it. No key or gateway is set
  // up: these tests place the files themselves and only list them.
  void SetUp() override {
    fs::create_directories(sandbox.gallery());
    if (!keeps_user_attributes(sandbox.gallery())) {
      GTEST_SKIP() << "the test folder's file system keeps no user extended attributes";
    }
    const std::string g = sandbox.gallery() + "/";
    // Newest first: d, a, b, c.
    file(g + "oru-video-4-0.mp4", 4000, 2048,
         {{"user.zelto-oru.kind", "music"}, {"user.xdg.comment", "a fox\nsings \x1b[31mloud"}});
    // The idempotency key is set here by hand, for the views to show. ATTRIBUTES does not name it,
    // so attributes_of would not return it.
    file(g + "oru-image-1-0.png", 3000, 3,
         {{"user.zelto-oru.kind", "image"},
          {"user.zelto-oru.model", "m-a"},
          {"user.zelto-oru.request-id", "req-a"},
          {"user.zelto-oru.idempotency-key", "shots-1-0123456789abcdef0123456789abcdef"},
          {"user.xdg.comment", "A red Fox"}});
    file(g + "oru-speech-2-0.mp3", 2000, 0, {});
    file(g + "notes.txt", 1000, 10,
         {{"user.zelto-oru.kind", "edit"},
          {"user.xdg.comment", "make the fox BLUE"},
          {"user.zelto-oru.source", "f.png"}});
    d = g + "oru-video-4-0.mp4";
    a = g + "oru-image-1-0.png";
    b = g + "oru-speech-2-0.mp3";
    c = g + "notes.txt";
  }
  // The times are set last because writing the content changes the modification time. The views
  // sort by that time and print it, so it has to be exact to the second.
  void file(const std::string& path, time_t mtime, std::size_t size,
            const std::vector<std::pair<std::string, std::string>>& attributes) {
    write_file(path, std::string(size, 'x'));
    for (const auto& [name, value] : attributes) {
      set_attribute(path, name, value);
    }
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // `args` is a copy, so the caller's list does not gain the leading "gallery" and can be extended
  // for the next run.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "gallery");
    return sandbox.run(args);
  }
  Sandbox sandbox;
  std::string a, b, c, d;
};

// Does no escaping, so it suits only paths without quotes, backslashes or control characters, as
// the ones here are.
std::string json_array(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& item : items) {
    quoted.push_back("\"" + item + "\"");
  }
  return fmt::format("[{}]\n", fmt::join(quoted, ","));
}

}  // namespace

TEST_F(GalleryViews, FiltersKeepWhatTheyNameInEveryForm) {
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> want;  // which files, newest first
  };
  // The oru-video file records "music", so --kind video finds nothing, while the speech file
  // without attributes is found by its name, and through the alias tts. --search ignores case and
  // looks in the prompt; an empty one keeps even the file without a prompt. --limit counts after
  // the other filters: with --kind edit a limit of 1 gives c, the oldest of the four. The stray
  // word "extra" changes nothing.
  const Case cases[] = {
      {{}, {d, a, b, c}},
      // The kind recorded wins over the name's; the name's serves without one.
      {{"--kind", "image"}, {a}},
      {{"--kind", "music"}, {d}},
      {{"--kind", "video"}, {}},
      {{"--kind", "tts"}, {b}},
      {{"--kind", "edit"}, {c}},
      {{"--search", "FOX"}, {d, a, c}},
      {{"--search", "blue"}, {c}},
      {{"--search", "red fox"}, {a}},
      {{"--search", ""}, {d, a, b, c}},
      {{"--limit", "2"}, {d, a}},
      {{"--limit", "0"}, {}},
      {{"--limit", "9"}, {d, a, b, c}},
      {{"--search", "fox", "--limit", "2", "extra"}, {d, a}},
      {{"--limit", "1", "--kind", "edit"}, {c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(k.filters, " ")));
    RunResult r = run(k.filters);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines(k.want));

    // The same argument list is reshaped for each form, so every row is checked as plain lines,
    // JSON, long JSON, long text and page, each holding the same files in the same order.
    std::vector<std::string> args = k.filters;
    args.push_back("--json");
    r = run(args);
    EXPECT_EQ(r.out, json_array(k.want));

    args.push_back("--long");
    r = run(args);
    std::vector<std::string> paths;
    // 9 is the length of the marker searched for, so the path runs from there to the next quote.
    // Going on from at + 1 steps past the current match.
    for (std::size_t at = r.out.find("{\"path\":\""); at != std::string::npos;
         at = r.out.find("{\"path\":\"", at + 1)) {
      paths.push_back(r.out.substr(at + 9, r.out.find('"', at + 9) - at - 9));
    }
    EXPECT_EQ(paths, k.want) << r.out;

    args.back() = "--long";
    // The list ends in --json --long at this point. Removing the last but one leaves the filters
    // and --long, which gives the text form.
    args.erase(args.end() - 2);
    r = run(args);
    std::vector<std::string> located;
    for (const std::string& line : lines_of(r.out)) {
      // Details are indented and locations are not. This also catches a prompt whose newline was
      // printed raw: "sings" from d's prompt would start a line of its own and be taken for a
      // location.
      if (!line.starts_with(" ")) {
        located.push_back(line);
      }
    }
    EXPECT_EQ(located, k.want) << r.out;

    args.back() = "--html";
    r = run(args);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> cards;
    for (std::size_t at = r.out.find("<a class=\"name\" href=\"file://"); at != std::string::npos;
         at = r.out.find("<a class=\"name\" href=\"file://", at + 1)) {
      cards.push_back(r.out.substr(at + 29, r.out.find('"', at + 29) - at - 29));
    }
    EXPECT_EQ(cards, k.want);
    // The singular is for exactly one file; an empty result reads "0 files".
    EXPECT_NE(r.out.find(fmt::format("· {} {}</p>", k.want.size(), k.want.size() == 1 ? "file" : "files")),
              std::string::npos);
  }
}

TEST_F(GalleryViews, LongShowsWhatEachFileRemembers) {
  const RunResult r = run({"--long"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Times are the modification times set by the fixture: 4000 seconds is 01:06:40. A detail that a
  // file lacks has no line. The request id of a and the source of c are recorded but absent from
  // this form; the JSON below has them.
  EXPECT_EQ(r.out, d +
                       "\n"
                       "  kind: music\n"
                       "  size: 2.0 KiB\n"
                       "  time: 1970-01-01 01:06:40 UTC\n"
                       "  prompt: a fox\\x0asings \\x1b[31mloud\n" +
                       a +
                       "\n"
                       "  kind: image\n"
                       "  model: m-a\n"
                       "  size: 3 B\n"
                       "  time: 1970-01-01 00:50:00 UTC\n"
                       "  prompt: A red Fox\n"
                       "  idempotency key: shots-1-0123456789abcdef0123456789abcdef\n" +
                       b +
                       "\n"
                       "  kind: speech\n"
                       "  size: 0 B\n"
                       "  time: 1970-01-01 00:33:20 UTC\n" +
                       c +
                       "\n"
                       "  kind: edit\n"
                       "  size: 10 B\n"
                       "  time: 1970-01-01 00:16:40 UTC\n"
                       "  prompt: make the fox BLUE\n");

  const RunResult j = run({"--long", "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  // JSON gives the size in bytes and escapes control characters in its own way, so a parser gets
  // the exact prompt back, whereas the text form shows \x0a and \x1b as visible characters.
  EXPECT_EQ(j.out, "[{\"path\":\"" + d +
                       "\",\"time\":\"1970-01-01T01:06:40Z\",\"size\":2048,\"kind\":\"music\","
                       "\"prompt\":\"a fox\\nsings \\u001b[31mloud\"},"
                       "{\"path\":\"" +
                       a +
                       "\",\"time\":\"1970-01-01T00:50:00Z\",\"size\":3,\"kind\":\"image\",\"model\":\"m-a\","
                       "\"prompt\":\"A red Fox\",\"request_id\":\"req-a\","
                       "\"idempotency_key\":\"shots-1-0123456789abcdef0123456789abcdef\"},"
                       "{\"path\":\"" +
                       b +
                       "\",\"time\":\"1970-01-01T00:33:20Z\",\"size\":0,\"kind\":\"speech\"},"
                       "{\"path\":\"" +
                       c +
                       "\",\"time\":\"1970-01-01T00:16:40Z\",\"size\":10,\"kind\":\"edit\","
                       "\"prompt\":\"make the fox BLUE\",\"source\":\"f.png\"}]\n");

  // The page: each prompt its card's caption, escaped as names are, and its kind.
  const RunResult page = run({"--html"});
  EXPECT_NE(page.out.find("<p class=\"prompt\">a fox\\x0asings \\x1b[31mloud</p><p class=\"meta\"><span "
                          "class=\"kind\">music</span> · 2.0 KiB · "),
            std::string::npos)
      << page.out;
  EXPECT_NE(page.out.find("<p class=\"prompt\">A red Fox</p>"), std::string::npos);
  // The escape character from d's prompt must reach the page as the visible text \x1b and not as
  // the raw byte.
  EXPECT_EQ(page.out.find('\x1b'), std::string::npos);
}

// Files with and without attributes in every order (the folder's order is its
// own): what each shows is its own, never a neighbour's, whichever way it was
// read; and the listing is long enough to be written in several pieces.
TEST_F(GalleryViews, MixedFilesEachShowTheirOwn) {
  const std::string g = sandbox.gallery() + "/";
  std::vector<std::string> want_json, captions;
  // Counts down so that the newest file comes first and the expected lists are built in the order
  // shown, without sorting. The names run from 100 to 799, and each of the five attribute patterns
  // falls on 140 files.
  for (int i = 699; i >= 0; --i) {
    const std::string path = fmt::format("{}oru-video-{}-0.mp4", g, 100 + i);
    const std::string prompt = fmt::format("prompt {}", i);
    std::vector<std::pair<std::string, std::string>> attributes;
    // Starts with the kind the file name tells. Cases 0 and 3 keep it as it is, case 2 adds the
    // prompt, and cases 1 and 4 replace it because they record a kind.
    std::string known = R"(,"kind":"video")";
    switch (i % 5) {
      case 0:  // saved before provenance was kept
        break;
      case 1:
        attributes = {{"user.zelto-oru.kind", "image"},
                      {"user.zelto-oru.model", fmt::format("m-{}", i)},
                      {"user.xdg.comment", prompt},
                      {"user.zelto-oru.request-id", fmt::format("r-{}", i)}};
        known = fmt::format(R"(,"kind":"image","model":"m-{}","prompt":"{}","request_id":"r-{}")", i, prompt, i);
        break;
      case 2:  // a comment written by a file manager
        attributes = {{"user.xdg.comment", prompt}};
        known += fmt::format(R"(,"prompt":"{}")", prompt);
        break;
      case 3:  // only what another program keeps
        attributes = {{"user.other", "x"}};
        break;
      case 4:
        attributes = {{"user.zelto-oru.kind", "music"}, {"user.xdg.comment", prompt}, {"user.other", "x"}};
        known = fmt::format(R"(,"kind":"music","prompt":"{}")", prompt);
        break;
    }
    file(path, 10000 + i, 1, attributes);
    // The modification time is 10000 + i seconds. Two hours are 7200 of them, which leaves 2800 +
    // i for the minutes and seconds: 46:40 for i = 0 and 58:19 for i = 699, so the hour stays 02
    // throughout.
    want_json.push_back(fmt::format(R"({{"path":"{}","time":"{}","size":1{}}})", path,
                                    fmt::format("1970-01-01T02:{:02}:{:02}Z", (2800 + i) / 60, (2800 + i) % 60),
                                    known));
    // The three patterns with a comment, and so the files that show a prompt.
    if (i % 5 == 1 || i % 5 == 2 || i % 5 == 4) {
      captions.push_back(prompt);
    }
  }
  // The four files of the fixture are older than these.
  const std::string all = run({"--json", "--long"}).out;
  // The comma after the last expected entry requires that more entries follow: the fixture's own
  // files, whose times are 4000 seconds and less.
  EXPECT_TRUE(all.starts_with(fmt::format("[{},", fmt::join(want_json, ",")))) << all.substr(0, 2000);

  std::vector<std::string> prompts;
  // A limit of 700 cuts off the fixture's four files, whose prompts would otherwise follow the
  // expected ones.
  for (const std::string& line : lines_of(run({"--long", "--limit", "700"}).out)) {
    if (line.starts_with("  prompt: ")) {
      prompts.push_back(line.substr(10));
    }
  }
  EXPECT_EQ(prompts, captions);

  std::vector<std::string> shown;
  const std::string page = run({"--html", "--limit", "700"}).out;
  for (std::size_t at = page.find("<p class=\"prompt\">"); at != std::string::npos;
       at = page.find("<p class=\"prompt\">", at + 1)) {
    // 18 is the length of the marker, and the caption ends at the next tag. These prompts hold no
    // character that would need escaping, so they compare as they are.
    shown.push_back(page.substr(at + 18, page.find('<', at + 18) - at - 18));
  }
  EXPECT_EQ(shown, captions);

  // Read from inside the folder, a relative folder finds the same and leaves
  // every shown path as it was, the page's absolute ones included.
  const std::string filtered = run({"--json", "--long", "--kind", "image", "--search", "PROMPT 1"}).out;
  const std::string absolute_page = run({"--html", "--limit", "3"}).out;
  const std::string folder = "home/Pictures/generated";
  std::string relative = run({"--json", "--long", "--kind", "image", "--search", "PROMPT 1", "--dir", folder}).out;
  for (std::size_t at = relative.find("\"home/"); at != std::string::npos; at = relative.find("\"home/", at)) {
    // With a relative --dir the paths are shown relative too. Putting the sandbox's home in place
    // of the four letters after the quote makes the listing comparable with the one made without
    // --dir.
    relative.replace(at + 1, 4, sandbox.home());
  }
  EXPECT_EQ(relative, filtered);
  EXPECT_NE(filtered.find(R"("prompt":"prompt 1","request_id":"r-1"})"), std::string::npos) << filtered;
  EXPECT_EQ(run({"--html", "--limit", "3", "--dir", folder}).out, absolute_page);
}

TEST_F(GalleryViews, PlainListingsStayAsTheyWere) {
  EXPECT_EQ(run({}).out, lines({d, a, b, c}));
  EXPECT_EQ(run({"--json"}).out, json_array({d, a, b, c}));
  // A new sandbox, in which nothing has been saved: an empty gallery is a success and still prints
  // a valid array.
  const RunResult empty = Sandbox().run({"gallery", "--long", "--json"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "[]\n");
}

TEST_F(GalleryViews, BadFilterValuesAreUsageFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "-1" is a valid integer and fails on its range, so its message differs from that for "two".
  // Kinds are matched with their case, unlike --search, so "Image" is refused.
  const Case cases[] = {
      {{"--limit", "-1"}, "--limit needs 0 or more, got '-1'\n"},
      {{"--limit", "two"}, "--limit needs an integer, got 'two'\n"},
      {{"--kind", "Image"}, "unknown kind 'Image'. gallery --kind takes image, video, music, speech, or edit\n"},
      {{"--json", "--kind"}, "--kind needs a value\n"},
      {{"--search"}, "--search needs a value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    // Nothing goes to standard output, not even an empty array when --json was given, so a usage
    // failure cannot be mistaken for an empty gallery.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}
