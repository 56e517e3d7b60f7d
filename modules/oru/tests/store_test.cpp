/*
 * Checks how media items, given as base64 data or web addresses, become files in
 * Pictures/generated under HOME, with exact names, error texts and leftovers. The fixture points
 * HOME at a temporary folder, so the store's real folder lookup runs without touching the user's
 * pictures. Tests that give up rights, lower limits or mount file systems do so in a forked child
 * and bring one string back through a pipe, which the parent then compares. That string may also
 * start with "skip: ", which the parent turns into a skipped test. The last tests need no fixture:
 * they check the cutting of text at a character and the printed report.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/process.hpp>
#include <zelto_util/base64.hpp>

#include "store.hpp"

namespace fs = std::filesystem;
using oru::MediaItem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// The bytes depend on n and seed alone, so a failing test can be repeated with the same data. The
// cast keeps the low eight bits of the shifted sum, so zero bytes and bytes above 127 can occur
// and callers must treat the result as binary.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  }
  return bytes;
}

// Turns either outcome into text, so one comparison covers both: an unexpected success shows up as
// "(saved)" against the error that was wanted.
std::string message(const oru::Result<std::vector<std::string>>& r) {
  return r ? std::string("(saved)") : r.error().message();
}

// Runs `fn` in a child process and returns the text it produced; for tests
// that change what the process may do (its user, its limits, its mounts).
std::string in_child(const std::function<std::string()>& fn) {
  // The child has a copy of the test's memory, so an EXPECT failing in there would not be counted
  // by the parent. Whatever `fn` finds out must therefore be in the string it returns.
  int p[2];
  if (::pipe(p) != 0) {
    return "pipe failed";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::string text = fn();
    // The text goes out in a single write, and a short one becomes exit status 1. Leaving with
    // _exit skips the destructors and exit handlers copied from the parent, which could otherwise
    // remove the temporary folder still in use or print buffered output twice.
    const ssize_t n = ::write(p[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(p[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  // Reading ends when the last write end is closed, which is why the parent closes its own copy
  // first. It also has to come before waitpid: a child with more text than the pipe holds would
  // block in write and never exit.
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
  return text;
}

// Gives a test an empty HOME inside a temporary folder and a known umask. Both belong to the whole
// process, so they are put back afterwards. The gallery folder itself is not created here, since
// several tests check when the store creates it.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) {
      saved_home_ = home;
    }
    ::mkdir(home().c_str(), 0755);
    ::setenv("HOME", home().c_str(), 1);
    // A fixed umask keeps the file mode that one test checks independent of the shell that started
    // it; the call returns the mask to restore.
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    // An optional tells an unset HOME from an empty one, so the variable is removed again if it
    // was not there before.
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::string gallery() const { return home() + "/Pictures/generated"; }
  std::string at(const std::string& name) const { return gallery() + "/" + name; }

  // The names in the gallery folder, hidden ones (temporaries) included.
  std::set<std::string> names() const {
    std::set<std::string> all;
    std::error_code ec;
    // With the error code overload a missing folder yields an empty set instead of an exception.
    for (const auto& e : fs::directory_iterator(gallery(), ec)) {
      all.insert(e.path().filename().string());
    }
    return all;
  }

  testing_support::TempDir dir_;
  std::optional<std::string> saved_home_;
  mode_t saved_umask_ = 022;
};

// Moves the calling (child) process into a mount namespace of its own, inside
// a user namespace where allowed, so what it mounts vanishes with it; returns
// why a test must be skipped when that cannot be done.
std::optional<std::string> enter_private_mounts() {
  // The ids must be read before unshare: in a new user namespace without mappings they would read
  // as the overflow id, and the map lines below would be wrong.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  auto put = [](const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY);
    // The kernel takes an id map in one write only, so a short write counts as failure and is not
    // continued. After a failed open the write is skipped.
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  };
  // Creating the user namespace together with the mount namespace gives an ordinary user the right
  // to mount inside it. Where that is refused, a mount namespace alone is tried, which needs
  // privileges already held.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    // setgroups has to be denied before gid_map is written, or the kernel refuses the group map to
    // an unprivileged process. For uid 1000 the line is "0 1000 1": root inside stands for user
    // 1000 outside, for one id.
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !put("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      return "skip: cannot map the user namespace";
    }
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return "skip: no mount namespace available";
  }
  // Where the root mount is shared, new mounts would spread back to the namespace the test came
  // from; making the whole tree private stops that.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "skip: cannot make the mounts private";
  }
  return std::nullopt;
}

}  // namespace

TEST_F(Store, NamesShareOneMillisAndEmptyFormatIsBin) {
  const std::string a = random_bytes(1000, 1), b = random_bytes(7, 2), c = "";
  const std::string ta = zelto_util::base64::encode(a), tb = zelto_util::base64::encode(b);
  const MediaItem items[] = {{ta, "png"}, {tb, ""}, {c, "jpeg"}};
  using namespace std::chrono;
  // The clock is read on both sides of the save, so the time in the file name can be checked
  // against a range without a fixed clock.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto saved = oru::save_all("image", items);
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->size(), 3u);

  std::smatch m;
  ASSERT_TRUE(std::regex_match((*saved)[0], m, std::regex(".*/oru-image-([0-9]+)-0\\.png")));
  const std::string t = m[1];
  EXPECT_GE(std::stoll(t), before);
  EXPECT_LE(std::stoll(t), after);
  // The time taken from the first name is used to build all three expected names, which proves
  // that the items share it. An empty format gives the ending "bin".
  EXPECT_EQ(*saved, (std::vector<std::string>{at("oru-image-" + t + "-0.png"), at("oru-image-" + t + "-1.bin"),
                                              at("oru-image-" + t + "-2.jpeg")}));
  EXPECT_EQ(read_file((*saved)[0]), a);
  EXPECT_EQ(read_file((*saved)[1]), b);
  EXPECT_EQ(read_file((*saved)[2]), "");  // empty data is an empty file
  EXPECT_EQ(names().size(), 3u) << "a temporary file was left behind";
  struct stat st {};
  ASSERT_EQ(::stat((*saved)[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Store, AddressesAreKeptAsTheyAreAndCountInTheIndex) {
  const std::string data = zelto_util::base64::encode("abc");
  // An address is recognized despite the white space around it, yet is returned with that space.
  // It makes no file but uses up index 1, so the files are numbered 0 and 2.
  const MediaItem items[] = {{data, "mp4"}, {" \thttps://cdn.example/v.mp4 ", "mp4"}, {data, "mp4"}};
  auto saved = oru::save_all_at("video", items, 1700000000000);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, (std::vector<std::string>{at("oru-video-1700000000000-0.mp4"), " \thttps://cdn.example/v.mp4 ",
                                              at("oru-video-1700000000000-2.mp4")}));
  EXPECT_EQ(names(), (std::set<std::string>{"oru-video-1700000000000-0.mp4", "oru-video-1700000000000-2.mp4"}));
}

TEST_F(Store, AnswerOfAddressesOnlyCreatesNoFolder) {
  const MediaItem items[] = {{"http://a.example/1.png", "png"}, {"https://a.example/2.png", ""}};
  auto saved = oru::save_all("image", items);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, (std::vector<std::string>{"http://a.example/1.png", "https://a.example/2.png"}));
  EXPECT_FALSE(fs::exists(home() + "/Pictures"));
}

TEST_F(Store, DecodesTrimmedDataStrictly) {
  const std::string abc = zelto_util::base64::encode("abcd");  // "YWJjZA=="
  struct Case {
    std::string data;
    std::string want;  // the file's bytes, or the failure
  };
  // Offsets in the messages count from the start of the trimmed text: in "  YWJj ZA==" the inner
  // space is at 4, not 6. "YWJjZB==" fails because B leaves bits set that the decoded byte has no
  // room for. The upper-case "HTTPS:" is not taken for an address, so it is decoded as data and
  // fails at the colon, symbol 58.
  const Case cases[] = {
      {abc + "\n", "abcd"},
      {"\r\n\t " + abc + " \n", "abcd"},
      {"\xc2\xa0" + abc + "\xe2\x80\xa8", "abcd"},  // Unicode white space too
      {"YWJj\nZA==", "gateway returned undecodable data: Invalid symbol 10, offset 4."},
      {"  YWJj ZA==\n", "gateway returned undecodable data: Invalid symbol 32, offset 4."},
      {"YWJjZA", "gateway returned undecodable data: Invalid padding"},
      {"YWJjZ", "gateway returned undecodable data: Invalid input length: 5"},
      {"YWJjZB==", "gateway returned undecodable data: Invalid last symbol 66, offset 5."},
      {"HTTPS://a.example/x", "gateway returned undecodable data: Invalid symbol 58, offset 5."},
  };
  // A separate time for each case keeps the names from clashing, so the three good cases leave
  // exactly three files.
  std::uint64_t millis = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const MediaItem items[] = {{c.data, "bin"}};
    auto saved = oru::save_all_at("music", items, millis);
    if (c.want.starts_with("gateway")) {
      EXPECT_EQ(message(saved), c.want);
    } else {
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(read_file(saved->front()), c.want);
    }
    ++millis;
  }
  EXPECT_EQ(names().size(), 3u) << "only the good items are on disk";
}

TEST_F(Store, FailureKeepsEarlierFilesAndLeavesNoPartialOne) {
  const std::string good = zelto_util::base64::encode(random_bytes(5000, 3));
  // 3000 bytes encode to 4000 characters without padding, which puts the line break at offset
  // 4000, the place the expected message names.
  const std::string bad = zelto_util::base64::encode(random_bytes(3000, 4)) + "\n" + "QUJD";
  const MediaItem items[] = {{good, "png"}, {bad, "png"}, {good, "png"}};
  auto saved = oru::save_all_at("image", items, 42);
  EXPECT_EQ(message(saved), "gateway returned undecodable data: Invalid symbol 10, offset 4000.");
  // The first file stays, and the third item, though good, is not saved: work stops at the first
  // failure.
  EXPECT_EQ(names(), std::set<std::string>{"oru-image-42-0.png"});
}

TEST_F(Store, HomeIsNeededBeforeAnythingElse) {
  EXPECT_EQ(message(oru::save_all("image", {})), "gateway returned no media");
  EXPECT_FALSE(fs::exists(home() + "/Pictures"));

  ::unsetenv("HOME");
  // With HOME set, the same empty list gave "gateway returned no media", so this shows that HOME
  // is checked before the items are.
  EXPECT_EQ(message(oru::save_all("image", {})), "HOME unset");
  const MediaItem items[] = {{"QUJD", "png"}};
  EXPECT_EQ(message(oru::save_all("image", items)), "HOME unset");
  EXPECT_EQ(oru::gallery_dir().error().message(), "HOME unset");
}

TEST_F(Store, TakenNameIsLeftAloneAndTheNextMillisIsUsed) {
  ASSERT_TRUE(fs::create_directories(gallery()));
  write_file(at("oru-image-1000-0.png"), "first");
  write_file(at("oru-image-1001-0.png"), "second");
  fs::create_symlink("nowhere", at("oru-image-1000-1.png"));  // a dangling link is taken too
  const std::string data = zelto_util::base64::encode("new");
  const MediaItem items[] = {{data, "png"}, {data, "png"}, {data, "png"}};
  auto saved = oru::save_all_at("image", items, 1000);
  ASSERT_TRUE(saved) << saved.error().message();
  // Each item starts again from the given time and counts up until its own name is free. Index 0
  // finds 1000 and 1001 taken and gets 1002, index 1 finds the link at 1000 and gets 1001, and
  // index 2 keeps 1000.
  EXPECT_EQ(*saved, (std::vector<std::string>{at("oru-image-1002-0.png"), at("oru-image-1001-1.png"),
                                              at("oru-image-1000-2.png")}));
  EXPECT_EQ(read_file(at("oru-image-1000-0.png")), "first");
  EXPECT_EQ(read_file(at("oru-image-1001-0.png")), "second");
  EXPECT_TRUE(fs::is_symlink(at("oru-image-1000-1.png")));
  EXPECT_EQ(read_file(at("oru-image-1002-0.png")), "new");
  // Three entries were there before and three files were added; a leftover temporary would make it
  // seven.
  EXPECT_EQ(names().size(), 6u);
}

TEST_F(Store, FormatThatLeavesTheFolderOrCutsTheNameIsRefused) {
  const std::string data = zelto_util::base64::encode("x");
  struct Case {
    std::string format;
    std::string data;
    std::string want;
  };
  // The lengths 8 and 21 keep the zero byte inside the strings, where a plain literal would end at
  // it: "png", the zero and ".txt" make 8, and "oru-edit-7-0." adds 13.
  const Case cases[] = {
      {"png/x", data, "cannot write " + at("oru-edit-7-0.png/x") + ": No such file or directory (os error 2)"},
      {"/../../../escape", data,
       "cannot write " + at("oru-edit-7-0./../../../escape") + ": No such file or directory (os error 2)"},
      {std::string("png\0.txt", 8), data,
       "cannot write " + at(std::string("oru-edit-7-0.png\0.txt", 21)) + ": Invalid argument (os error 22)"},
      // undecodable data is reported first, as it is found before anything is written
      {"a/b", "QU=D", "gateway returned undecodable data: Invalid symbol 61, offset 2."},
  };
  // With this folder present the path could be followed: the first ".." leads back to the gallery,
  // the second to Pictures, the third to HOME, and the file would land at HOME/escape. That is why
  // the checks below look for it there.
  ASSERT_TRUE(fs::create_directories(gallery() + "/oru-edit-7-0."));  // the "/.." case must not use it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const MediaItem items[] = {{c.data, c.format}};
    EXPECT_EQ(message(oru::save_all_at("edit", items, 7)), c.want);
  }
  EXPECT_EQ(names(), std::set<std::string>{"oru-edit-7-0."});
  EXPECT_TRUE(fs::is_empty(gallery() + "/oru-edit-7-0."));
  EXPECT_FALSE(fs::exists(home() + "/escape"));
}

TEST_F(Store, FolderThatCannotBeCreated) {
  write_file(home() + "/Pictures", "a file, not a folder");
  const MediaItem items[] = {{"QUJD", "png"}};
  // Error 20 comes from the path running through a regular file, which cannot hold a folder.
  EXPECT_EQ(message(oru::save_all_at("image", items, 1)),
            "cannot create " + gallery() + ": Not a directory (os error 20)");
}

// Root passes every permission check but a read-only file system's, so the
// permission cases run as "nobody", and the read-only one in a mount namespace.
TEST_F(Store, AGalleryThatCannotTakeFilesIsFoundBeforeAnythingIsMade) {
  const auto checked = [] {
    const auto r = oru::check_gallery_writable();
    return r ? std::string("(writable)") : r.error().message();
  };
  const auto as_nobody = [&] {
    return in_child([&] {
      // The group is changed first, because after setuid the process no longer has the right to
      // change it. A test run without root skips this and is held by the permission bits as it is.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return std::string("cannot drop privileges");
      }
      return checked();
    });
  };
  ::chmod(dir_.path().c_str(), 0755);
  const std::string pictures = home() + "/Pictures";
  ASSERT_TRUE(fs::create_directories(pictures));
  ::chmod(pictures.c_str(), 0555);
  // Pictures can be read but not written and the gallery is missing, so creating the folder is
  // what fails. Further down the gallery exists with mode 0555, and the message changes to "cannot
  // write".
  EXPECT_EQ(as_nobody(), "cannot create " + gallery() + ": Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(gallery()));
  ::chmod(pictures.c_str(), 0755);
  ASSERT_TRUE(fs::create_directories(gallery()));
  ::chmod(gallery().c_str(), 0555);
  EXPECT_EQ(as_nobody(), "cannot write " + gallery() + ": Permission denied (os error 13)");
  ::chmod(gallery().c_str(), 0777);
  EXPECT_EQ(as_nobody(), "(writable)");
  // The gallery has to be gone again, so that the read-only case below has a folder to create and
  // reports that step.
  fs::remove(gallery());

  const std::string home_dir = home();
  const std::string got = in_child([&]() -> std::string {
    if (auto skip = enter_private_mounts()) {
      return *skip;
    }
    // Binding HOME onto itself makes it a mount of its own, which can then be made read-only
    // without affecting the file system around it. It takes two calls because the first bind
    // ignores the read-only flag.
    if (::mount(home_dir.c_str(), home_dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, home_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "skip: cannot mount HOME read-only";
    }
    return checked();
  });
  // A skip has to be declared by the parent, so the child only sends the reason; substr(6) drops
  // the "skip: " in front of it.
  if (got.starts_with("skip: ")) {
    GTEST_SKIP() << got.substr(6);
  }
  EXPECT_EQ(got, "cannot create " + gallery() + ": Read-only file system (os error 30)");
}

TEST_F(Store, ReadOnlyFolderReportsCannotWriteAndLeavesNothing) {
  ASSERT_TRUE(fs::create_directories(gallery()));
  write_file(at("old.png"), "old");
  // Root ignores permission bits, so the save runs as "nobody" then.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(gallery().c_str(), 0555);
  const std::string got = in_child([] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return std::string("cannot drop privileges");
    }
    const MediaItem items[] = {{"QUJD", "png"}};
    return message(oru::save_all_at("image", items, 5));
  });
  ::chmod(gallery().c_str(), 0755);
  // The message names the path the file was meant to get, not that of a temporary.
  EXPECT_EQ(got, "cannot write " + at("oru-image-5-0.png") + ": Permission denied (os error 13)");
  EXPECT_EQ(names(), std::set<std::string>{"old.png"});
}

TEST_F(Store, WriteFailingMidwayLeavesNoPartialFile) {
  const std::string small = zelto_util::base64::encode("small");
  const std::string large = zelto_util::base64::encode(random_bytes(256 * 1024, 5));
  // The limit and the ignored signal would stay in force for later tests, so they are set in a
  // child. Without ignoring SIGXFSZ the signal would kill the process before write could return an
  // error.
  const std::string got = in_child([&] {
    // A file size limit makes the write fail part way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered. The first item is a few bytes and fits under 64 KiB, while
    // the second, at 256 KiB, must fail after the first is already in place.
    limit.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const MediaItem items[] = {{small, "png"}, {large, "png"}};
    return message(oru::save_all_at("image", items, 9));
  });
  EXPECT_EQ(got, "cannot write " + at("oru-image-9-1.png") + ": File too large (os error 27)");
  EXPECT_EQ(names(), std::set<std::string>{"oru-image-9-0.png"});
  EXPECT_EQ(read_file(at("oru-image-9-0.png")), "small");
}

TEST_F(Store, FullFileSystemLeavesNoPartialFile) {
  ASSERT_TRUE(fs::create_directories(gallery()));
  const std::string small = zelto_util::base64::encode("small");
  const std::string large = zelto_util::base64::encode(random_bytes(256 * 1024, 6));
  const std::string dir = gallery();
  const std::string got = in_child([&]() -> std::string {
    // A private mount namespace (inside a user namespace where allowed) holds
    // a 64 KiB file system on the gallery folder; it vanishes with the child.
    if (auto skip = enter_private_mounts()) {
      return *skip;
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      return "skip: cannot mount a small file system";
    }
    const MediaItem items[] = {{small, "png"}, {large, "png"}};
    std::string result = message(oru::save_all_at("image", items, 3));
    // The folder is listed here because the parent cannot see this mount and it is gone once the
    // child exits. Any leftover temporary would add a line to the text compared below.
    for (const auto& e : fs::directory_iterator(dir)) {
      result += "\n" + e.path().filename().string();
    }
    return result;
  });
  if (got.starts_with("skip: ")) {
    GTEST_SKIP() << got.substr(6);
  }
  EXPECT_EQ(got, "cannot write " + at("oru-image-3-1.png") + ": No space left on device (os error 28)\n" +
                     "oru-image-3-0.png");
}

TEST(CutAtCharacter, NeverSplitsACharacter) {
  struct Case {
    std::string_view text;
    std::size_t size;
    std::string_view want;
  };
  // é takes 2 bytes, ☃ 3 and 🦆 4. So "aé" cut at 2 would end inside é and gives "a", and "a🦆b"
  // needs 5 bytes before the duck is kept. A size beyond the end returns the whole text.
  const Case cases[] = {
      {"abc", 5, "abc"}, {"abc", 3, "abc"}, {"abc", 2, "ab"},   {"aé", 2, "a"},         {"aé", 3, "aé"}, {"☃☃", 4, "☃"},
      {"☃☃", 3, "☃"},    {"☃", 2, ""},      {"a🦆b", 4, "a"}, {"a🦆b", 5, "a🦆"}, {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " " << c.size);
    EXPECT_EQ(oru::cut_at_character(c.text, c.size), c.want);
  }
}

namespace {

std::optional<std::string> attribute(const std::string& path, const char* name) {
  // The buffer of 128 KiB is twice the largest value Linux allows, so a value is not refused for
  // lack of room. Any failure, a missing attribute included, gives nullopt, which equals no
  // expected string.
  std::string value(1 << 17, '\0');
  const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) {
    return std::nullopt;
  }
  value.resize(static_cast<std::size_t>(n));
  return value;
}

}  // namespace

TEST_F(Store, APromptTooLargeForTheFileSystemIsCutAtACharacter) {
  ASSERT_TRUE(fs::create_directories(gallery()));
  // Support depends on where the temporary folder lies, so it is tried on the gallery itself
  // before anything is expected of the files in it.
  if (::setxattr(gallery().c_str(), "user.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "the test folder's file system keeps no user extended attributes";
  }
  // Past the 64 KiB that Linux allows any value: every file system refuses it whole.
  std::string prompt;
  // The repeated piece is 5 bytes long, so 204 of them fill 1020 bytes and the next "ab" reaches
  // 1022. The snowman after it would end at 1025, past the limit of 1024, which leaves the 1022
  // bytes expected below.
  while (prompt.size() < 70000) {
    prompt += "ab☃";
  }
  const MediaItem items[] = {{"QUJD", "png"}};
  const oru::Provenance provenance{.prompt = prompt, .kind = "image", .model = "m"};
  auto saved = oru::save_all_at("image", items, 1, provenance);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(read_file(saved->front()), "ABC");
  // 1024 bytes would end inside the 205th snowman.
  EXPECT_EQ(attribute(saved->front(), oru::PROMPT_ATTRIBUTE), prompt.substr(0, 1022));
  // Shortening the prompt does not affect the other attributes, which are stored whole.
  EXPECT_EQ(attribute(saved->front(), oru::KIND_ATTRIBUTE), "image");
  EXPECT_EQ(attribute(saved->front(), oru::MODEL_ATTRIBUTE), "m");
}

TEST_F(Store, AFileSystemWithoutUserAttributesStillTakesTheFile) {
  ASSERT_TRUE(fs::create_directories(gallery()));
  const std::string dir = gallery();
  const std::string got = in_child([&]() -> std::string {
    if (auto skip = enter_private_mounts()) {
      return *skip;
    }
    // ramfs keeps no user.* attributes at all.
    if (::mount("ramfs", dir.c_str(), "ramfs", 0, "mode=0755") != 0) {
      return "skip: cannot mount ramfs";
    }
    // A ramfs that accepted the probe, or refused it for another reason, would not test the
    // missing support, so the test is skipped then.
    if (::setxattr(dir.c_str(), "user.probe", "1", 1, 0) == 0 || errno != ENOTSUP) {
      return "skip: this ramfs keeps user attributes";
    }
    const MediaItem items[] = {{"QUJD", "png"}, {"REVG", "png"}};
    const oru::Provenance provenance{.prompt = "a duck", .kind = "image", .model = "m", .request_id = "r"};
    auto saved = oru::save_all_at("image", items, 4, provenance);
    if (!saved) {
      return saved.error().message();
    }
    std::string result;
    for (const std::string& path : *saved) {
      // With a size of 0, listxattr only returns the room the names would need, so a result above
      // 0 means the file has attributes.
      result += path + " " + read_file(path) + (::listxattr(path.c_str(), nullptr, 0) > 0 ? " attributes" : "") + "\n";
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
    }
    return result + fmt::format("{} files", names.size());
  });
  if (got.starts_with("skip: ")) {
    GTEST_SKIP() << got.substr(6);
  }
  // No attributes, and no temporary left behind.
  EXPECT_EQ(got, at("oru-image-4-0.png") + " ABC\n" + at("oru-image-4-1.png") + " DEF\n2 files");
}

TEST_F(Store, LocationsAreShownAsUtf8) {
  // The byte 0xff cannot occur in UTF-8. The returned location shows U+FFFD in its place, but the
  // file lies under the raw name, so the shown path does not open it. This HOME does not exist yet
  // and is created by the save.
  const std::string raw_home = dir_.path() + "/h\xff";
  ::setenv("HOME", raw_home.c_str(), 1);
  const MediaItem items[] = {{"QUJD", "png"}};
  auto saved = oru::save_all_at("image", items, 1);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->front(), dir_.path() + "/h\xef\xbf\xbd/Pictures/generated/oru-image-1-0.png");
  EXPECT_EQ(read_file(raw_home + "/Pictures/generated/oru-image-1-0.png"), "ABC");
}

namespace {

// What report_saved writes on standard output.
std::string reported(const std::vector<std::string>& locations, bool json) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard output is swapped at the descriptor level, which catches the text however it is
  // written, provided it has left any buffer before report_saved returns. The copy made here is
  // what brings the real output back.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  oru::report_saved(locations, json);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  return read_file(path);
}

}  // namespace

TEST(ReportSaved, PrintsLinesOrOneCompactJsonArray) {
  struct Case {
    std::vector<std::string> locations;
    std::string lines;
    std::string json;
  };
  // Plain lines escape a line break inside a location, so one location cannot look like two, but
  // leave tabs, quotes and backslashes alone. JSON escapes those and keeps the byte 0x7f as it is.
  // With no locations the plain form prints nothing, while JSON still prints an empty array.
  const Case cases[] = {
      {{}, "", "[]\n"},
      {{"/h/a.png", "https://x.example/b?c=d&e"},
       "/h/a.png\nhttps://x.example/b?c=d&e\n",
       "[\"/h/a.png\",\"https://x.example/b?c=d&e\"]\n"},
      {{"q\"b\\s", "\x01\x1f\x7f", "\b\f\n\r\t", "é ☃ \xef\xbf\xbd"},
       // Plain lines are one per location, controls shown as \xNN; JSON is the faithful form.
       "q\"b\\s\n\\x01\\x1f\\x7f\n\\x08\\x0c\\x0a\\x0d\t\né ☃ \xef\xbf\xbd\n",
       "[\"q\\\"b\\\\s\",\"\\u0001\\u001f\x7f\",\"\\b\\f\\n\\r\\t\",\"é ☃ \xef\xbf\xbd\"]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reported(c.locations, false), c.lines);
    EXPECT_EQ(reported(c.locations, true), c.json);
  }
}
