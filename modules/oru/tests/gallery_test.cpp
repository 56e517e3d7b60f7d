#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace fs = std::filesystem;
using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::write_file;

namespace {

// Gives `path` (not a link's target) the modification time `seconds` + `nanos`.
void set_mtime(const std::string& path, time_t seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    out += item + "\n";
  }
  return out;
}

}  // namespace

TEST(Gallery, MissingFolderListsAsEmpty) {
  Sandbox s;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"gallery"}, ""},
      {{"gallery", "--json"}, "[]\n"},
      {{"gallery", "--json", "extra"}, "[]\n"},
      {{"gallery", "extra", "--json"}, "[]\n"},
      {{"gallery", "--JSON"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = s.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(s.home() + "/Pictures")) << "gallery must not create the folder";
}

TEST(Gallery, FailsWithoutHomeOrWhenTheFolderIsNoFolder) {
  Sandbox s;
  s.unset_env("HOME");
  RunResult r = s.run({"gallery"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelto-oru: HOME unset\n");

  Sandbox t;
  fs::create_directories(t.home() + "/Pictures");
  write_file(t.gallery(), "not a folder");
  r = t.run({"gallery", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelto-oru: cannot read " + t.gallery() + ": Not a directory (os error 20)\n");
}

TEST(Gallery, ListsRegularFilesOnlyNewestFirst) {
  Sandbox s;
  const std::string g = s.gallery();
  fs::create_directories(g + "/sub-folder");
  write_file(g + "/oru-image-1-0.png", "a");
  write_file(g + "/notes.txt", "hand-copied");
  write_file(g + "/oru-video-2-0.mp4", "b");
  write_file(g + "/oru-music-3-0.mp3", "c");
  fs::create_symlink(g + "/notes.txt", g + "/link-to-notes.txt");
  fs::create_symlink("nowhere", g + "/dangling.png");
  ASSERT_EQ(::mkfifo((g + "/pipe").c_str(), 0644), 0);
  set_mtime(g + "/oru-image-1-0.png", 1000);
  set_mtime(g + "/notes.txt", 3000);
  set_mtime(g + "/oru-video-2-0.mp4", 2000, 5);
  set_mtime(g + "/oru-music-3-0.mp3", 2000, 7);  // same second, later within it
  set_mtime(g + "/link-to-notes.txt", 9000);
  set_mtime(g + "/sub-folder", 9000);
  const std::vector<std::string> want = {g + "/notes.txt", g + "/oru-music-3-0.mp3", g + "/oru-video-2-0.mp4",
                                         g + "/oru-image-1-0.png"};

  RunResult r = s.run({"gallery"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines(want));
  EXPECT_EQ(r.err, "");

  r = s.run({"gallery", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, fmt::format("[\"{}\"]\n", fmt::join(want, "\",\"")));
}

TEST(Gallery, EqualTimesKeepTheListingOrder) {
  Sandbox s;
  const std::string g = s.gallery();
  fs::create_directories(g);
  for (int i = 0; i < 12; ++i) {
    const std::string path = fmt::format("{}/oru-image-5-{}.png", g, i);
    write_file(path, "x");
    set_mtime(path, 5000);
  }
  write_file(g + "/newest.png", "x");
  set_mtime(g + "/newest.png", 6000);
  write_file(g + "/oldest.png", "x");
  set_mtime(g + "/oldest.png", 4000);

  // The folder's own listing order, which ties must keep.
  std::vector<std::string> want = {g + "/newest.png"};
  for (const auto& e : fs::directory_iterator(g)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("oru-image-5-")) {
      want.push_back(e.path().string());
    }
  }
  want.push_back(g + "/oldest.png");

  const RunResult r = s.run({"gallery"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines(want));
}

TEST(Gallery, NamesAreShownAsUtf8AndEscapedInJson) {
  Sandbox s;
  s.set_env("HOME", s.root() + "/h\xff");
  const std::string g = s.root() + "/h\xff/Pictures/generated";
  const std::string shown = s.root() + "/h\xef\xbf\xbd/Pictures/generated";
  fs::create_directories(g);
  const std::string names[] = {"say \"hi\".png",   "back\\slash.png", "line\nfeed\t.png",
                               "\x01\x1f\x7f.bin", "café ☃.png",      "bad\xfe.png"};
  time_t t = 100;
  for (const std::string& name : names) {
    write_file(g + "/" + name, "x");
    set_mtime(g + "/" + name, t--);
  }

  RunResult r = s.run({"gallery"});
  EXPECT_EQ(r.status, 0);
  // One line per file, whatever its name holds.
  EXPECT_EQ(r.out, lines({shown + "/say \"hi\".png", shown + "/back\\slash.png", shown + "/line\\x0afeed\t.png",
                          shown + "/\\x01\\x1f\\x7f.bin", shown + "/café ☃.png", shown + "/bad\xef\xbf\xbd.png"}));

  r = s.run({"gallery", "--json"});
  EXPECT_EQ(r.status, 0);
  const std::string d = shown + "/";
  EXPECT_EQ(r.out, "[\"" + d + "say \\\"hi\\\".png\",\"" + d + "back\\\\slash.png\",\"" + d +
                       "line\\nfeed\\t.png\",\"" + d + "\\u0001\\u001f\x7f.bin\",\"" + d + "café ☃.png\",\"" + d +
                       "bad\xef\xbf\xbd.png\"]\n");
  EXPECT_EQ(r.err, "");
}
