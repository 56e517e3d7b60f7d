#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace fs = std::filesystem;
using oru_test::lines;
using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::write_file;

namespace {

// Gives `path` (not a link's target) the modification time `seconds` + `nanos`.
void set_mtime(const std::string& path, time_t seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A command line and what it prints, with status 0 and nothing on standard error.
struct Listing {
  std::vector<std::string> args;
  std::string out;
};

void expect_listings(Sandbox& s, std::span<const Listing> listings) {
  for (const Listing& c : listings) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = s.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace

TEST(Gallery, MissingFolderListsAsEmpty) {
  Sandbox s;
  const Listing cases[] = {
      {{"gallery"}, ""},
      {{"gallery", "--json"}, "[]\n"},
      {{"gallery", "--json", "extra"}, "[]\n"},
      {{"gallery", "extra", "--json"}, "[]\n"},
  };
  expect_listings(s, cases);
  EXPECT_FALSE(fs::exists(s.home() + "/Pictures")) << "gallery must not create the folder";
}

TEST(Gallery, RefusesAWordThatLooksLikeAFlagButIsNone) {
  Sandbox s;
  const std::string accepted = "gallery accepts --json, --html, --long, --kind, --limit, --search, --dir, --preview\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"gallery", "--htm"},
                                               {"gallery", "--jsn"},
                                               {"gallery", "--JSON"},
                                               {"gallery", "extra", "-x", "--json"},
                                               {"gallery", "--json", "--"},
                                               {"gallery", "-"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const RunResult r = s.run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string& word =
        *std::find_if(args.begin() + 1, args.end(), [](const std::string& w) { return w[0] == '-' && w != "--json"; });
    EXPECT_EQ(r.err, "unknown flag '" + word + "'. " + accepted);
  }
  // A filter's value is its own, whatever it looks like; help, the routes and
  // the description still ignore what follows them.
  const RunResult search = s.run({"gallery", "--search", "-x", "--json"});
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out, "[]\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"media", "routes", "--htm"}, {"help", "--htm"}, {"--describe", "--htm"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const RunResult r = s.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Gallery, AWordAfterPreviewIsAMethodOrAFailureAsOnEveryCommand) {
  Sandbox s;
  const std::string TAKES = "--preview takes auto, never, kitty, iterm, sixel or symbols, not '{}'\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case refused[] = {
      {{"gallery", "--preview", "yes"}, fmt::format(fmt::runtime(TAKES), "yes")},
      {{"gallery", "--json", "--preview", "Kitty", "--json"}, fmt::format(fmt::runtime(TAKES), "Kitty")},
      {{"gallery", "--preview=yes"}, fmt::format(fmt::runtime(TAKES), "yes")},
      {{"gallery", "--preview="}, "--preview needs a value\n"},
      {{"image", "x", "--preview", "yes"}, fmt::format(fmt::runtime(TAKES), "yes")},
      {{"image", "x", "--preview=yes"}, fmt::format(fmt::runtime(TAKES), "yes")},
      {{"media", "edit", "shot.png", "x", "--preview=Kitty"}, fmt::format(fmt::runtime(TAKES), "Kitty")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = s.run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A method, or nothing before the next flag; the output is not a terminal, so nothing is drawn.
  const Listing taken[] = {
      {{"gallery", "--preview", "never", "--json"}, "[]\n"},
      {{"gallery", "--preview=kitty", "--json"}, "[]\n"},
      {{"gallery", "--preview", "--json"}, "[]\n"},
      {{"gallery", "--json", "--preview"}, "[]\n"},
  };
  expect_listings(s, taken);
}

TEST(Gallery, AnIgnoredWordThatNamesAFolderGetsANoteAboutDir) {
  Sandbox s;
  // The program runs in the sandbox's root, where "home" is a folder and "extra" is nothing.
  write_file(s.root() + "/notes.txt", "not a folder");
  const RunResult r = s.run({"gallery", "extra", "home", "--json", "bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.err, "zelto-oru: note: 'home' is ignored; to list that folder, put --dir before it\n");
  const RunResult file = s.run({"gallery", "notes.txt", "extra"});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out, "");
  EXPECT_EQ(file.err, "");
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

namespace {

// The names of the page's cards, in order, as their text shows them.
std::vector<std::string> card_names(const std::string& page) {
  std::vector<std::string> names;
  const std::string open = "<a class=\"name\" href=\"";
  for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    const std::size_t start = page.find("\">", at + open.size()) + 2;
    names.push_back(page.substr(start, page.find("</a>", start) - start));
  }
  return names;
}

// The one card whose name text is `shown`, from "<li>" to "</li>".
std::string card_of(const std::string& page, const std::string& shown) {
  const std::size_t name = page.find("\">" + shown + "</a><p class=\"meta\">");
  if (name == std::string::npos) {
    return "";
  }
  const std::size_t start = page.rfind("<li>", name);
  return page.substr(start, page.find("</li>", name) + 5 - start);
}

}  // namespace

TEST(GalleryHtml, RefusesJsonAndHtmlTogether) {
  Sandbox s;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"gallery", "--json", "--html"},
                                               std::vector<std::string>{"gallery", "--html", "x", "--json"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const RunResult r = s.run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "gallery prints --json or --html, not both\n");
  }
}

TEST(GalleryHtml, MissingOrEmptyGallerySaysSoAndCreatesNothing) {
  Sandbox s;
  RunResult r = s.run({"gallery", "--html"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("<!DOCTYPE html>\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("</html>\n"));
  EXPECT_NE(r.out.find("<p>" + s.gallery() + " · 0 files</p>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The gallery is empty: its folder does not exist yet."), std::string::npos);
  EXPECT_EQ(r.out.find("<li>"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.home() + "/Pictures")) << "gallery must not create the folder";

  fs::create_directories(s.gallery());
  r = s.run({"gallery", "--html", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("<p class=\"empty\">The gallery is empty.</p>"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(s.gallery())) << "nothing is written to the gallery";
}

TEST(GalleryHtml, CardsFollowTheListingWithKindSizeAndUtcTime) {
  Sandbox s;
  const std::string g = s.gallery();
  fs::create_directories(g + "/sub-folder");
  struct File {
    std::string name;
    std::uintmax_t size;
    time_t mtime;
    std::string size_text, time_text, media;  // media: the element that shows the file
  };
  const std::string u = "file://" + g + "/";
  const File files[] = {
      {"a.png", 0, 1700000000, "0 B", "2023-11-14 22:13:20",
       "<a href=\"" + u + "a.png\"><img src=\"" + u + "a.png\" alt=\"a.png\" loading=\"lazy\"></a>"},
      {"b.MP4", 1023, 1700000300, "1023 B", "2023-11-14 22:18:20",
       "<video src=\"" + u + "b.MP4\" controls preload=\"metadata\"></video>"},
      {"c.wav", 1024, 86399, "1.0 KiB", "1970-01-01 23:59:59",
       "<div class=\"sound\"><audio src=\"" + u + "c.wav\" controls preload=\"metadata\"></audio></div>"},
      {"d.txt", 1572864, 1700000200, "1.5 MiB", "2023-11-14 22:16:40",
       "<a class=\"other\" href=\"" + u + "d.txt\">txt</a>"},
      {"README", 1048575, 951782400, "1.0 MiB", "2000-02-29 00:00:00",
       "<a class=\"other\" href=\"" + u + "README\">file</a>"},
      {"e.WebP", 5ull << 40, 1700000100, "5.0 TiB", "2023-11-14 22:15:00",
       "<a href=\"" + u + "e.WebP\"><img src=\"" + u + "e.WebP\" alt=\"e.WebP\" loading=\"lazy\"></a>"},
  };
  for (const File& f : files) {
    write_file(g + "/" + f.name, "");
    fs::resize_file(g + "/" + f.name, f.size);  // sparse: sizes cost no disk
    set_mtime(g + "/" + f.name, f.mtime);
  }
  fs::create_symlink(g + "/a.png", g + "/link.png");

  const RunResult plain = s.run({"gallery"});
  const RunResult r = s.run({"gallery", "--html"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string listed;
  for (const std::string& name : card_names(r.out)) {
    listed += g + "/" + name + "\n";
  }
  EXPECT_EQ(listed, plain.out) << "the page lists what the plain listing lists, in its order";
  EXPECT_NE(r.out.find("<p>" + g + " · 6 files</p>"), std::string::npos);
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string time_iso = f.time_text.substr(0, 10) + "T" + f.time_text.substr(11) + "Z";
    EXPECT_EQ(card_of(r.out, f.name), "<li>" + f.media + "<a class=\"name\" href=\"" + u + f.name + "\">" + f.name +
                                          "</a><p class=\"meta\">" + f.size_text + " · <time datetime=\"" + time_iso +
                                          "\">" + f.time_text + " UTC</time></p></li>");
  }
  // Self-contained and inert: no script, no address but the files' own.
  EXPECT_EQ(r.out.find("<script"), std::string::npos);
  for (std::size_t at = r.out.find("://"); at != std::string::npos; at = r.out.find("://", at + 1)) {
    EXPECT_EQ(r.out.substr(at - 4, 4), "file") << r.out.substr(at - 10, 40);
  }
  EXPECT_NE(r.out.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'none'; "
                       "img-src file:; media-src file:;"),
            std::string::npos);
}

TEST(GalleryHtml, NamesAreEscapedAsTextAndPercentEncodedInUrls) {
  Sandbox s;
  // A relative folder still gives absolute file: URLs.
  const std::string g = s.root() + "/home dir/Pictures/generated";
  const std::string u = "file://" + s.root() + "/home%20dir/Pictures/generated/";
  fs::create_directories(g);
  struct Case {
    std::string name, shown, url;
  };
  const Case cases[] = {
      {"\"><img src=x onerror=alert(1)>.png", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;.png",
       "%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.png"},
      {"a&b'c <i>.mp4", "a&amp;b&#39;c &lt;i&gt;.mp4", "a%26b%27c%20%3Ci%3E.mp4"},
      {"100%?#;:@+,=$!*.wav", "100%?#;:@+,=$!*.wav", "100%25%3F%23%3B%3A%40%2B%2C%3D%24%21%2A.wav"},
      {"café ☃ ~_-.txt", "café ☃ ~_-.txt", "caf%C3%A9%20%E2%98%83%20~_-.txt"},
      {"line\nfeed\x1b[31m.txt", "line\\x0afeed\\x1b[31m.txt", "line%0Afeed%1B%5B31m.txt"},
      {"bad\xfe.png", "bad\\xfe.png", "bad%FE.png"},
  };
  time_t t = 1000;
  for (const Case& c : cases) {
    write_file(g + "/" + c.name, "x");
    set_mtime(g + "/" + c.name, t--);
  }
  const RunResult r = s.run({"gallery", "--html", "--dir", "home dir/Pictures/generated"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> want_names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    want_names.push_back(c.shown);
    const std::string card = card_of(r.out, c.shown);
    EXPECT_NE(card.find("<a class=\"name\" href=\"" + u + c.url + "\">"), std::string::npos) << card;
  }
  EXPECT_EQ(card_names(r.out), want_names);
  EXPECT_NE(r.out.find("<p>" + s.root() + "/home dir/Pictures/generated · 6 files</p>"), std::string::npos);
  EXPECT_EQ(r.out.find("<img src=x"), std::string::npos);
  EXPECT_EQ(r.out.find("<i>"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(GalleryDir, EveryViewListsTheFolderNamedWithoutHome) {
  Sandbox s;
  s.unset_env("HOME");
  const std::string d = s.root() + "/out dir";
  fs::create_directories(d + "/sub");
  write_file(d + "/oru-image-1-0.png", "a");
  write_file(d + "/oru-music-2-0.mp3", "bb");
  write_file(d + "/notes.txt", "ccc");
  fs::create_symlink(d + "/notes.txt", d + "/link.txt");
  set_mtime(d + "/oru-image-1-0.png", 3000);
  set_mtime(d + "/oru-music-2-0.mp3", 2000);
  set_mtime(d + "/notes.txt", 1000);
  const Listing cases[] = {
      {{"gallery", "--dir", "out dir"}, "out dir/oru-image-1-0.png\nout dir/oru-music-2-0.mp3\nout dir/notes.txt\n"},
      {{"gallery", "--dir", "out dir/", "--json", "--limit", "2"},
       "[\"out dir/oru-image-1-0.png\",\"out dir/oru-music-2-0.mp3\"]\n"},
      {{"gallery", "--kind", "music", "--dir", d}, d + "/oru-music-2-0.mp3\n"},
      {{"gallery", "--dir", "out dir", "--long", "--limit", "1"},
       "out dir/oru-image-1-0.png\n  kind: image\n  size: 1 B\n  time: 1970-01-01 00:50:00 UTC\n"},
  };
  expect_listings(s, cases);

  // The page links the files by absolute file: URLs, whatever the folder's name was.
  const RunResult page = s.run({"gallery", "--html", "--dir", "out dir"});
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(card_names(page.out), (std::vector<std::string>{"oru-image-1-0.png", "oru-music-2-0.mp3", "notes.txt"}));
  EXPECT_NE(page.out.find("href=\"file://" + s.root() + "/out%20dir/notes.txt\""), std::string::npos);
}

TEST(GalleryDir, AFolderThatIsNotThereOrNotNamedFails) {
  Sandbox s;
  write_file(s.root() + "/file", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      // A mistyped name must not list as an empty folder.
      {{"gallery", "--dir", "missing"}, 1, "zelto-oru: cannot read missing: No such file or directory (os error 2)\n"},
      {{"gallery", "--html", "--dir", "missing"},
       1,
       "zelto-oru: cannot read missing: No such file or directory (os error 2)\n"},
      {{"gallery", "--dir", "file"}, 1, "zelto-oru: cannot read file: Not a directory (os error 20)\n"},
      {{"gallery", "--dir", ""}, 2, "--dir needs a value\n"},
      {{"gallery", "--json", "--dir"}, 2, "--dir needs a value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = s.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The filters read attributes from inside the folder; the page's addresses
// are still made from where the command started.
TEST(GalleryHtml, FilteredPageOfARelativeFolderHasAbsoluteAddresses) {
  Sandbox s;
  const std::string g = s.root() + "/out dir";
  fs::create_directories(g);
  write_file(g + "/oru-image-1-0.png", "a");
  write_file(g + "/oru-music-1-0.mp3", "b");
  const RunResult r = s.run({"gallery", "--html", "--kind", "image", "--dir", "out dir"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("href=\"file://" + s.root() + "/out%20dir/oru-image-1-0.png\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("oru-music-1-0.mp3"), std::string::npos);
}
