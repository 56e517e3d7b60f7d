// The gallery page opened in a real browser (headless Chromium): what a
// reader sees and what the page's DOM holds, on a gallery of real media files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace fs = std::filesystem;
using oru_test::Sandbox;
using testing_support::ProcessResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Walks PATH from the front and returns the first directory entry joined with the name that this
// user may execute, so an earlier directory wins as it does in a shell. An unset PATH falls back
// to "/usr/bin:/bin", the same default that run_tool hands to the programs it starts.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    // The last entry has no colon and must end the loop here: npos + 1 wraps to 0, so substr would
    // hand back the same text for ever.
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// Home is the caller's scratch folder in this test, so what a tool keeps under HOME lands there
// and not in the user's own.
ProcessResult run_tool(const std::string& program, const std::vector<std::string>& args, const std::string& home) {
  testing_support::ProcessSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  spec.env = {{"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", home}, {"LANG", "C.UTF-8"}};
  return testing_support::run_process(spec);
}

// Plain ints, so that colour_box can subtract two channels and get a negative difference.
struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A screenshot as 8-bit RGB rows.
struct Picture {
  int width = 0, height = 0;
  // Three bytes a pixel, rows from the top down without padding; read_ppm refuses any other
  // length, which is what lets at() index without a check.
  std::string pixels;

  // The caller keeps x and y inside the picture. In a picture 1000 wide, (4, 4) starts at byte (4
  // * 1000 + 4) * 3 = 12012. The casts matter where char is signed: a channel of 242 would
  // otherwise come out as -14.
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
            static_cast<unsigned char>(pixels[i + 2])};
  }
};

// Reads the binary PPM ("P6", maximum 255) that ImageMagick writes.
std::optional<Picture> read_ppm(const std::string& bytes) {
  Picture p;
  int max = 0, used = 0;
  // %n stores how many characters were read and does not count as a conversion, so a complete
  // header returns 3.
  if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &p.width, &p.height, &max, &used) != 3 || max != 255) {
    return std::nullopt;
  }
  // Exactly one whitespace byte separates the header from the pixels. Skipping more would be
  // wrong, since a pixel byte may itself look like whitespace.
  p.pixels = bytes.substr(used + 1);
  if (p.pixels.size() != static_cast<std::size_t>(p.width) * p.height * 3) {
    return std::nullopt;
  }
  return p;
}

struct Box {
  // The defaults describe an empty box: right = -1 with left = 0 gives a width of 0.
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive
  // How many pixels matched. Set against width * height, it tells a solid area from scattered
  // pixels.
  long count = 0;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

// Where the pixels of one colour lie, give or take what JPEG coding moves.
Box colour_box(const Picture& p, Rgb want) {
  // Starts inside out, so the first match sets all four edges through min and max. With no match
  // the width stays negative, -1000 for a picture 1000 wide, and the callers' minimum widths fail.
  Box box{p.width, p.height, -1, -1, 0};
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const Rgb c = p.at(x, y);
      // Any two of the test's four colours differ by more than 100 in some channel, so with 20
      // either way no pixel can count for two of them.
      if (std::abs(c.r - want.r) <= 20 && std::abs(c.g - want.g) <= 20 && std::abs(c.b - want.b) <= 20) {
        box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x), std::max(box.bottom, y),
               box.count + 1};
      }
    }
  }
  return box;
}

// The values of `attribute` on every `element` of a serialized DOM, in order.
std::vector<std::string> attributes(const std::string& dom, const std::string& element, const std::string& attribute) {
  std::vector<std::string> values;
  // The space after the name keeps "<a " from matching "<audio "; it also means that a tag with no
  // attributes at all is passed over.
  const std::string open = "<" + element + " ";
  for (std::size_t at = dom.find(open); at != std::string::npos; at = dom.find(open, at + 1)) {
    // Chromium writes "<" and ">" inside attribute values as entities, so ">" ends the tag.
    const std::string tag = dom.substr(at, dom.find('>', at) - at);
    // The leading space makes the name match whole, so that "src" is not found inside a longer
    // name such as "data-src". The 3 added below covers that space, the equals sign and the
    // opening quote.
    const std::size_t value = tag.find(" " + attribute + "=\"");
    // An element without the attribute still adds an entry, so the list stays in step with the
    // elements.
    values.push_back(value == std::string::npos
                         ? "(none)"
                         : tag.substr(value + attribute.size() + 3,
                                      tag.find('"', value + attribute.size() + 3) - (value + attribute.size() + 3)));
  }
  return values;
}

struct Colour {
  std::string name;
  Rgb rgb;
};

}  // namespace

// Builds a gallery of seven files with fixed times and, where possible, remembered prompts, has
// the program write its page, and opens that page twice in Chromium. The first run yields both the
// DOM and a screenshot, the second only a screenshot.
TEST(GalleryPageInChromium, ShowsEachImagePointsMediaAtTheirFilesAndRunsNoScript) {
  const auto chromium = find_on_path("chromium");
  if (!chromium) {
    ORU_NEEDS_COMPONENT("chromium is not installed (Debian package chromium; scripts/test installs it)");
  }
  const auto convert = find_on_path("convert");
  const auto ffmpeg = find_on_path("ffmpeg");
  const auto sox = find_on_path("sox");
  if (!convert || !ffmpeg || !sox) {
    ORU_NEEDS_COMPONENT("ImageMagick, ffmpeg or sox is not installed (Debian packages imagemagick, ffmpeg, sox)");
  }

  Sandbox s;
  TempDir scratch;
  const std::string g = s.gallery();
  fs::create_directories(g);
  // Put into the page unescaped, this name would close the attribute it stands in and open an
  // image element with a script handler. It holds no slash, so it is still a valid file name.
  const std::string hostile = "\"><img src=x onerror=alert(1)>.png";
  // Newest first: the order of the cards, and of the colours in reading order.
  const Colour images[] = {{hostile, {242, 195, 24}},
                           {"red.png", {224, 60, 49}},
                           {"green.jpg", {42, 157, 75}},
                           {"blue.webp", {47, 111, 219}}};
  // Each picture is one flat colour, so its thumbnail can be found in a screenshot by colour
  // alone. The lossless setting concerns only the WebP file; the JPEG may shift a little, which
  // colour_box allows for.
  for (const Colour& image : images) {
    const std::string colour = fmt::format("xc:rgb({},{},{})", image.rgb.r, image.rgb.g, image.rgb.b);
    const ProcessResult made = run_tool(
        *convert, {"-size", "64x64", colour, "-define", "webp:lossless=true", g + "/" + image.name}, scratch.path());
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // Five frames a second for 0.4 seconds makes two frames. Both sides are even, as yuv420p needs
  // with libx264.
  ASSERT_EQ(run_tool(*ffmpeg,
                     {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "color=c=0x7b2d8e:size=64x48:rate=5:duration=0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                      g + "/clip.mp4"},
                     scratch.path())
                .status,
            0);
  ASSERT_EQ(
      run_tool(*sox, {"-n", "-r", "8000", "-c", "1", g + "/tone.wav", "synth", "0.3", "sine", "440"}, scratch.path())
          .status,
      0);
  write_file(g + "/notes.txt", "plain text\n");
  // The times mix the kinds of file and differ from the order in which the files were made, so
  // neither grouping by kind nor creation order would pass for newest first.
  const std::pair<std::string, time_t> times[] = {{hostile, 9000},     {"red.png", 8000},  {"notes.txt", 7000},
                                                  {"green.jpg", 6000}, {"clip.mp4", 5000}, {"blue.webp", 4000},
                                                  {"tone.wav", 3000}};
  for (const auto& [name, seconds] : times) {
    const timespec both[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (g + "/" + name).c_str(), both, 0), 0) << name;
  }

  // What made a picture shows as its card's caption, escaped as names are.
  const std::string prompt = "a red <b>square</b> & more";
  // Not every file system takes user attributes. Where setting them fails, the flag is false and
  // the caption checks below are skipped rather than failed. The 5 is the length of "image",
  // without its terminating null.
  const bool remembers =
      ::setxattr((g + "/red.png").c_str(), "user.xdg.comment", prompt.data(), prompt.size(), 0) == 0 &&
      ::setxattr((g + "/red.png").c_str(), "user.zelto-oru.kind", "image", 5, 0) == 0;
  // A long prompt is clamped: unclamped, its card would push the next row off the window.
  std::string long_prompt;
  // Ten words of 6 bytes, ninety of 7 and then words of 8 pass 3000 bytes at word388, the last
  // word that the DOM check below looks for. Changing the limit changes that number.
  for (int i = 0; long_prompt.size() < 3000; ++i) {
    long_prompt += fmt::format("word{} ", i);
  }
  // Marks the tail, so that a shortened prompt is noticed, and its brackets show whether the tail
  // is escaped too.
  long_prompt += "<end>";
  const bool remembers_long =
      ::setxattr((g + "/green.jpg").c_str(), "user.xdg.comment", long_prompt.data(), long_prompt.size(), 0) == 0;

  const auto page = s.run({"gallery", "--html"});
  ASSERT_EQ(page.status, 0) << page.err;
  // The page is saved outside the gallery folder, so it finds the media only if its links name
  // them by full path.
  const std::string page_path = scratch.path() + "/gallery.html";
  write_file(page_path, page.out);

  // Both looks: a desktop window in light mode, and a phone's width in dark mode.
  auto open_page = [&](const std::string& size, const std::string& shot, std::vector<std::string> extra) {
    // Each window size gets its own profile folder, so the second run starts without anything the
    // first one stored.
    std::vector<std::string> args = {"--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + scratch.path() + "/profile-" + size,
                                     "--window-size=" + size,
                                     "--screenshot=" + shot};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("file://" + page_path);
    return run_tool(*chromium, args, scratch.path());
  };
  // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns one.
  // Output that is no valid PPM comes back as nullopt, which the caller's ASSERT_TRUE stops on.
  auto picture = [&](const std::string& shot) {
    const ProcessResult ppm = run_tool(*convert, {shot, "ppm:-"}, scratch.path());
    EXPECT_EQ(ppm.status, 0) << ppm.err;
    return read_ppm(ppm.out);
  };

  const std::string desktop_shot = scratch.path() + "/desktop.png";
  const ProcessResult desktop = open_page("1000,1400", desktop_shot, {"--dump-dom"});
  ASSERT_EQ(desktop.status, 0) << desktop.err;
  const std::string& dom = desktop.out;

  // The DOM: no script anywhere, the hostile name as text, every element at its file.
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  // The first quote and bracket end the link's own start tag; the name follows as text, where a
  // quote may stand as it is but the angle brackets become entities.
  EXPECT_NE(dom.find("\">\"&gt;&lt;img src=x onerror=alert(1)&gt;.png</a>"), std::string::npos) << dom;
  const std::string u = "file://" + g + "/";
  const std::string hostile_url = u + "%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.png";
  // Comparing the whole list also shows that the hostile name added no fifth image element.
  EXPECT_EQ(attributes(dom, "img", "src"),
            (std::vector<std::string>{hostile_url, u + "red.png", u + "green.jpg", u + "blue.webp"}));
  EXPECT_EQ(attributes(dom, "img", "onerror"), std::vector<std::string>(4, "(none)"));
  EXPECT_EQ(attributes(dom, "video", "src"), std::vector<std::string>{u + "clip.mp4"});
  EXPECT_EQ(attributes(dom, "video", "preload"), std::vector<std::string>{"metadata"});
  EXPECT_EQ(attributes(dom, "audio", "src"), std::vector<std::string>{u + "tone.wav"});
  // In card order: an image has a link without a class and then its name link, the text file has
  // an "other" link and its name, and the video and the sound have the name alone. That makes 4 *
  // 2 + 2 + 1 + 1 = 12 links.
  EXPECT_EQ(attributes(dom, "a", "class"),
            (std::vector<std::string>{"(none)", "name", "(none)", "name", "other", "name", "(none)", "name", "name",
                                      "(none)", "name", "name"}));
  EXPECT_NE(dom.find("<a class=\"other\" href=\"" + u + "notes.txt\">txt</a>"), std::string::npos);
  if (remembers) {
    EXPECT_NE(dom.find("red.png</a><p class=\"prompt\">a red &lt;b&gt;square&lt;/b&gt; &amp; more</p>"
                       "<p class=\"meta\"><span class=\"kind\">image</span> · "),
              std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("<b>"), std::string::npos);
  }
  if (remembers_long) {
    // All of it is on the page, in a form a click opens.
    EXPECT_NE(dom.find("green.jpg</a><details class=\"prompt\"><summary>word0 word1 "), std::string::npos) << dom;
    // The summary holds the prompt through to its end marker, so the clamping is a matter of
    // display and the text itself is not cut.
    EXPECT_NE(dom.find("word388 &lt;end&gt;</summary></details>"), std::string::npos) << dom;
  }

  // The screenshot: each image's colour fills a square thumbnail, in the cards' reading order.
  const auto light = picture(desktop_shot);
  ASSERT_TRUE(light);
  // A point this close to the corner is taken as the page's background; the same point is read in
  // the dark screenshot.
  const Rgb page_light = light->at(4, 4);
  EXPECT_GT(page_light.r + page_light.g + page_light.b, 3 * 220) << "light mode has a light page";
  std::vector<Box> boxes;
  for (const Colour& image : images) {
    SCOPED_TRACE(image.name);
    const Box box = colour_box(*light, image.rgb);
    EXPECT_GE(box.width(), 150);
    EXPECT_LE(std::abs(box.width() - box.height()), 3);
    // The box spans every pixel of the colour, so a stray patch elsewhere would stretch it and
    // bring the share down. A thumbnail of 150 by 150 needs 21375 of its 22500 pixels to match.
    EXPECT_GE(box.count, static_cast<long>(box.width()) * box.height() * 95 / 100) << "one solid thumbnail";
    boxes.push_back(box);
  }
  for (std::size_t i = 1; i < boxes.size(); ++i) {
    SCOPED_TRACE(images[i].name);
    // Tops within 2 pixels count as one row, where the next image must lie wholly to the right;
    // otherwise it must lie wholly below. Checking neighbours is enough to fix the order of all
    // four.
    const bool same_row = std::abs(boxes[i].top - boxes[i - 1].top) <= 2;
    EXPECT_TRUE(same_row ? boxes[i].left > boxes[i - 1].right : boxes[i].top > boxes[i - 1].bottom);
  }
  // The row under the long prompt starts a few caption lines below the thumbnails above it.
  EXPECT_LT(boxes[3].top - boxes[2].bottom, 260) << "the long prompt stretched its row";

  const std::string phone_shot = scratch.path() + "/phone.png";
  // The window is this tall because the screenshot covers only the window, and all the cards now
  // stand in one column.
  const ProcessResult phone = open_page("390,3400", phone_shot, {"--force-dark-mode"});
  ASSERT_EQ(phone.status, 0) << phone.err;
  const auto dark = picture(phone_shot);
  ASSERT_TRUE(dark);
  const Rgb page_dark = dark->at(4, 4);
  EXPECT_LT(page_dark.r + page_dark.g + page_dark.b, 3 * 40) << "dark mode has a dark page";
  // One column: every thumbnail nearly as wide as the screen, one below the other.
  int previous_bottom = -1;
  for (const Colour& image : images) {
    SCOPED_TRACE(image.name);
    const Box box = colour_box(*dark, image.rgb);
    EXPECT_GE(box.width(), 330);
    // Starting from -1 lets the first thumbnail sit at any height. A colour that is missing would
    // pass this check, since its top is the picture's height, but it fails the width check before
    // it.
    EXPECT_GT(box.top, previous_bottom);
    previous_bottom = box.bottom;
  }
}
