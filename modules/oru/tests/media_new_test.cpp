/*
 * Runs the media commands in a sandbox against a fake gateway and follows a request from the
 * command line to the saved file. The tests check which path and JSON body are sent, which answer
 * fields are decoded, where the bytes land and what is printed. Tables drive most of the cases,
 * with a gateway of their own where requests are counted per row. A last group covers --out: the
 * name can choose the requested format, can contradict the flags, or can turn out not to match the
 * bytes that came back.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::Answer;
using testing_support::FakeGateway;

namespace {

// Lists the names in the gallery folder, without "." and "..". A folder that cannot be opened
// gives an empty list, not a failure. The names are sorted because readdir promises no order.
std::vector<std::string> gallery_files(const Sandbox& s) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(s.gallery().c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Splits output at newlines. A final newline adds no empty entry: "a\nb\n" gives "a" and "b". An
// empty line in the middle is kept, so stray blank output changes the count that callers check.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a closing newline `end` is npos; the length is then huge and substr cuts it at the
    // end of the text.
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// "oru-{prefix}-{millis}-{index}.{ext}" in `dir`, with any millis.
void expect_saved_as(const std::string& location, const std::string& dir, const std::string& prefix, int index,
                     const std::string& ext) {
  // Head and tail are checked first, so that what lies between them can be cut out and tested for
  // digits. A failed ASSERT leaves this helper but not the calling test, which goes on with its
  // next check.
  const std::string head = fmt::format("{}/oru-{}-", dir, prefix);
  ASSERT_TRUE(location.starts_with(head)) << location;
  const std::string tail = fmt::format("-{}.{}", index, ext);
  ASSERT_TRUE(location.ends_with(tail)) << location;
  // If the millis were missing, as in "oru-image-0.png", head and tail would share one dash and
  // this length would wrap round to the maximum. The cut is then "0.png", which fails the digit
  // check below.
  const std::string millis = location.substr(head.size(), location.size() - head.size() - tail.size());
  EXPECT_FALSE(millis.empty());
  EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << location;
}

// Unlike a fixture with a default answer, this one leaves the gateway without any; a test that
// expects media sets the answer before it runs the command. The gateway is declared first so that
// its URL exists when the sandbox is set up.
class MediaNew : public ::testing::Test {
 protected:
  MediaNew() {
    sandbox.set_key();
    sandbox.set_base_url(gateway.url());
  }
  std::string only_body() {
    const auto requests = gateway.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? "" : requests[0].body;
  }
  FakeGateway gateway;
  Sandbox sandbox;
};

// These begin with the real PNG and JPEG signatures, because the program looks at the bytes and
// not just at the format the answer names: a later test expects it to report image/png for them.
const std::string PNG_B64 = zelto_util::base64::encode("\x89PNG\r\n\x1a\nfake");
const std::string JPEG_B64 = zelto_util::base64::encode("\xFF\xD8\xFFjpeg");

}  // namespace

TEST_F(MediaNew, EachKindSendsItsRecordAndSavesUnderItsPrefix) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string body;
    std::string answer;
    std::string prefix;
    std::vector<std::pair<std::string, std::string>> files;  // ext, bytes
  };
  const std::string clip = zelto_util::base64::encode("ID3clip");
  // Options that a kind does not use are dropped without an error: video sends neither size nor
  // count, music neither voice nor aspect, tts neither format nor duration. The saved extension
  // comes from the answer: tts asks for mp3 but is saved as wav, and the music clip names no
  // format and becomes "bin". The prompt travels as "text" for tts and as "prompt" elsewhere.
  const Case cases[] = {
      {{"image", "a duck"},
       "/oru/v1/images/generate",
       R"({"model":"grok-imagine-image","prompt":"a duck"})",
       fmt::format(
           R"({{"images":[{{"base64":"{}","format":"png","index":0}},{{"base64":"{}","format":"jpeg","index":1}}]}})",
           PNG_B64, JPEG_B64),
       "image",
       {{"png", "\x89PNG\r\n\x1a\nfake"}, {"jpeg", "\xFF\xD8\xFFjpeg"}}},
      {{"video", "waves", "--duration", "8", "--aspect", "16:9", "--size", "9x9", "--count", "3"},
       "/oru/v1/video/generate",
       R"({"model":"grok-imagine-video","prompt":"waves","duration_seconds":8,"aspect_ratio":"16:9"})",
       fmt::format(R"({{"videos":[{{"base64":"{}","format":"mp4","size_bytes":7,"index":0}}],"model":"v"}})", clip),
       "video",
       {{"mp4", "ID3clip"}}},
      {{"music", "jazz", "--duration", "-1", "--voice", "x", "--aspect", "1:1"},
       "/oru/v1/audio/music",
       R"({"model":"lyria","prompt":"jazz","duration_seconds":-1})",
       fmt::format(R"({{"audio_clips":[{{"base64":"{}"}}]}})", clip),
       "music",
       {{"bin", "ID3clip"}}},
      {{"tts", "hello", "--voice", "alloy", "--format", "mp3", "--duration", "3"},
       "/oru/v1/audio/tts",
       R"({"model":"grok-3-tts","text":"hello","voice":"alloy"})",
       fmt::format(R"({{"audio_base64":"{}","format":"wav","size_bytes":7,"model":"t"}})", clip),
       "speech",
       {{"wav", "ID3clip"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // A new sandbox for each row gives an empty gallery, so the file count at the end of the loop
    // belongs to this row alone.
    Sandbox box;
    FakeGateway gw;
    box.set_key();
    box.set_base_url(gw.url());
    gw.push(Answer::json(200, c.answer));
    const RunResult r = box.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(gw.request_count(), 1u);
    EXPECT_EQ(gw.requests()[0].target, c.path);
    EXPECT_EQ(gw.requests()[0].body, c.body);
    const auto printed = lines(r.out);
    ASSERT_EQ(printed.size(), c.files.size());
    // The position in the output is also the index in the file name: the image row prints a name
    // ending in -0.png and then one ending in -1.jpeg.
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      expect_saved_as(printed[i], box.gallery(), c.prefix, static_cast<int>(i), c.files[i].first);
      EXPECT_EQ(testing_support::read_file(printed[i]), c.files[i].second);
    }
    // Catches files that were written but not printed.
    EXPECT_EQ(gallery_files(box).size(), c.files.size());
  }
}

TEST_F(MediaNew, ImageOptionsBecomeRequestFields) {
  struct Case {
    std::vector<std::string> flags;
    std::string fields;  // after model and prompt
  };
  // --transparent asks for png unless --format names something else. A later --background white
  // takes back both the transparency and the png that came with it. Counts of 0 and -2 are sent as
  // they are, so judging them is left to the gateway. The fields keep a fixed order whatever the
  // order of the flags, and voice and duration are left out for images.
  const Case cases[] = {
      {{"--transparent"}, R"(,"output_format":"png","background":"transparent")"},
      {{"--background", "transparent"}, R"(,"output_format":"png","background":"transparent")"},
      {{"--transparent", "--format", "webp"}, R"(,"output_format":"webp","background":"transparent")"},
      {{"--transparent", "--background", "white"}, R"(,"background":"white")"},
      {{"--bg", "white", "--transparent"}, R"(,"output_format":"png","background":"transparent")"},
      {{"--count", "0"}, R"(,"count":0)"},
      {{"--count", "+3", "--count", "-2"}, R"(,"count":-2)"},
      {{"--size", "1024x1024", "--aspect", "1:1", "-q", "high", "-f", "jpeg", "--style", "vivid", "--voice", "v",
        "--duration", "5", "--count", "2"},
       R"(,"count":2,"size":"1024x1024","aspect_ratio":"1:1","quality":"high","output_format":"jpeg","style":"vivid")"},
      {{"-m", "my-model"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.flags, " ")));
    FakeGateway gw;
    sandbox.set_base_url(gw.url());
    // An image with empty base64 still counts as one result, so the run exits with 0 and the test
    // can concentrate on the request.
    gw.push(Answer::json(200, R"({"images":[{"base64":"","format":"png","index":0}]})"));
    std::vector<std::string> args{"media", "new", "p", "--kind", "image"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = sandbox.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(gw.request_count(), 1u);
    // The one row that sets a model consists of -m and its value; the others expect the default
    // for images.
    const std::string model = c.flags.size() == 2 && c.flags[0] == "-m" ? "my-model" : "grok-imagine-image";
    EXPECT_EQ(gw.requests()[0].body, fmt::format(R"({{"model":"{}","prompt":"p"{}}})", model, c.fields));
  }
}

TEST_F(MediaNew, KindAndModelResolution) {
  struct Case {
    std::vector<std::string> args;
    std::string path;  // empty: nothing sent
    int status;
    std::string err;
  };
  const std::string kinds = "image|video|music|speech (alias: tts->speech)";
  // Kind names are case sensitive, and "tts" works as a command of its own but not as a value of
  // --kind. The last --kind wins, even over the kind implied by the `image` command, which is why
  // that row reaches the music path. An empty prompt is accepted, while a missing one is a usage
  // error.
  const Case cases[] = {
      {{"media", "new"}, "", 2, "media new needs a prompt: media new \"a duck\" --kind image\n"},
      {{"media", "new", "x"}, "", 2, fmt::format("media new needs --kind. {}\n", kinds)},
      {{"media", "new", "x", "--kind", "tts"}, "", 2, fmt::format("unknown kind 'tts'. {}\n", kinds)},
      {{"media", "new", "x", "--kind", "Image"}, "", 2, fmt::format("unknown kind 'Image'. {}\n", kinds)},
      {{"media", "new", "a", "duck", "--kind", "image"},
       "",
       2,
       "media new takes a single quoted prompt; did you forget quotes?\n"},
      {{"media", "new", "x", "--kind", "foo", "--model", "m"}, "", 2, fmt::format("unknown kind 'foo'. {}\n", kinds)},
      {{"media", "new", "x", "-k", "image", "-k", "video"}, "/oru/v1/video/generate", 0, ""},
      {{"image", "x", "--kind", "music"}, "/oru/v1/audio/music", 0, ""},
      {{"media", "new", "", "--kind", "image"}, "/oru/v1/images/generate", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    FakeGateway gw;
    sandbox.set_base_url(gw.url());
    // One answer carries the fields of several kinds, so the rows can share it. Its image list is
    // empty, which the program reports as a failure; rows that send something are therefore
    // checked for their path and not for their status.
    gw.set_default(
        Answer::json(200, R"({"images":[],"videos":[],"model":"m","audio_clips":[{"base64":"","format":"mp3"}]})"));
    const RunResult r = sandbox.run(c.args);
    if (c.path.empty()) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(gw.request_count(), 0u);
    } else {
      ASSERT_EQ(gw.request_count(), 1u);
      EXPECT_EQ(gw.requests()[0].target, c.path);
    }
  }
}

TEST_F(MediaNew, UnknownKindWithModelReportsMissingCredentialsFirst) {
  // The table above has the same arguments with a key and gets the usage error, status 2. Without
  // a key the credentials message comes instead, with status 1, so given a model the kind is
  // looked at after the key.
  sandbox.unset_env("ORU_API_KEY");
  const RunResult r = sandbox.run({"media", "new", "x", "--kind", "foo", "--model", "m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("zelto-oru: no gateway credentials (")) << r.err;
}

TEST_F(MediaNew, JsonPrintsOneArrayLineAndNothingOnFailure) {
  // The second entry holds a URL where base64 is expected. It is printed as it is, without a
  // download, so two locations are printed but the gallery ends up with one file.
  gateway.push(Answer::json(200, fmt::format(R"({{"images":[{{"base64":"{}","format":"png","index":0}},)"
                                             R"({{"base64":"https://cdn.example/x.png","format":"png","index":1}}]}})",
                                             PNG_B64)));
  const RunResult ok = sandbox.run({"image", "x", "--json"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // A raw newline inside the array would break readers that take one line as one JSON value.
  ASSERT_EQ(std::count(ok.out.begin(), ok.out.end(), '\n'), 1);
  const auto files = gallery_files(sandbox);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ok.out, fmt::format("[\"{}/{}\",\"https://cdn.example/x.png\"]\n", sandbox.gallery(), files[0]));

  // A 200 answer with an empty list is still a failure. With --json nothing goes to stdout then,
  // not even "[]", so a script must look at the exit status.
  gateway.push(Answer::json(200, R"({"images":[]})"));
  const RunResult none = sandbox.run({"image", "x", "--json"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "zelto-oru: gateway returned no media\n");

  // In this raw string \n is a JSON escape, which the JSON parser turns into a real newline. It is
  // byte 10 and follows "ab", hence symbol 10 at offset 2 in the message.
  gateway.push(Answer::json(200, R"({"images":[{"base64":"ab\ncd","format":"png","index":0}]})"));
  const RunResult bad = sandbox.run({"image", "x", "--json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "zelto-oru: gateway returned undecodable data: Invalid symbol 10, offset 2.\n");
}

TEST_F(MediaNew, LargeImageIsSavedByteExact) {
  // 64 MiB of data, which becomes about 89 million base64 characters in the answer. The fixed seed
  // makes the bytes the same on each run, so a failure can be repeated.
  std::string bytes(64u << 20, '\0');
  std::mt19937_64 rng(7);
  // Writes eight bytes per step. The size is a multiple of eight, so no zero tail is left.
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  gateway.push(Answer::json(
      200, R"({"images":[{"base64":")" + zelto_util::base64::encode(bytes) + R"(","format":"png","index":0}]})"));
  const RunResult r = sandbox.run({"image", "big"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto printed = lines(r.out);
  ASSERT_EQ(printed.size(), 1u);
  // Compares inside EXPECT_TRUE because EXPECT_EQ would try to print both 64 MiB strings on a
  // mismatch.
  EXPECT_TRUE(testing_support::read_file(printed[0]) == bytes);
}

TEST_F(MediaNew, AnOutExtensionAsksForItsFormat) {
  const std::string jpeg_answer =
      fmt::format(R"({{"images":[{{"base64":"{}","format":"jpeg","index":0}}]}})", JPEG_B64);
  const std::string png_answer = fmt::format(R"({{"images":[{{"base64":"{}","format":"png","index":0}}]}})", PNG_B64);
  struct Case {
    std::vector<std::string> flags;
    std::string fields;  // after model and prompt
    std::string answer;
  };
  // The extension is read without regard to case, and jpg is sent as "jpeg". An explicit --format
  // is sent exactly as typed, so "JPG" stays in capitals and still agrees with fox.jpeg. Only the
  // last part of the path counts: in "fox.jpg.d/fox" the file itself has no extension.
  const Case cases[] = {
      {{"-o", "fox.jpg"}, R"(,"output_format":"jpeg")", jpeg_answer},
      {{"-o", "FOX.JPEG"}, R"(,"output_format":"jpeg")", jpeg_answer},
      {{"--out", "fox.png", "--transparent"}, R"(,"output_format":"png","background":"transparent")", png_answer},
      {{"-o", "fox.jpeg", "-f", "JPG"}, R"(,"output_format":"JPG")", jpeg_answer},
      {{"-o", "fox2.png", "--transparent", "-f", "png"},
       R"(,"output_format":"png","background":"transparent")",
       png_answer},
      // No image format named: the gateway's choice, and nothing to check it against.
      {{"-o", "fox"}, "", png_answer},
      {{"-o", "fox.jpg.d/fox"}, "", png_answer},
  };
  // Gives the last row an existing folder to save into.
  std::filesystem::create_directories(sandbox.root() + "/fox.jpg.d");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.flags, " ")));
    FakeGateway gw;
    sandbox.set_base_url(gw.url());
    gw.push(Answer::json(200, c.answer));
    std::vector<std::string> args{"image", "p"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = sandbox.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The out name must stay second in each row's flags, since it is read from there. It is
    // printed as the user typed it, not as a full path.
    EXPECT_EQ(r.out, c.flags[1] + "\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(gw.request_count(), 1u);
    EXPECT_EQ(gw.requests()[0].body, fmt::format(R"({{"model":"grok-imagine-image","prompt":"p"{}}})", c.fields));
  }
}

TEST_F(MediaNew, AnOutNameThatCannotHoldWhatIsAskedSendsNothing) {
  testing_support::write_file(sandbox.root() + "/shot.png", "\x89PNG\r\n\x1a\nfake");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These conflicts are found before anything is sent, so no paid or slow request is made for a
  // file that could not be named correctly. The fox.webp row gives no --format, so --transparent
  // brings its default of png, which the name contradicts. The message repeats the name as typed
  // but gives the format in lower case, as with fox.PNG. `media edit` applies the same folder
  // check.
  const Case cases[] = {
      {{"image", "p", "-o", "fox.jpg", "-f", "png"},
       "--out fox.jpg names a jpeg file, and --format png asks for another format; make them agree\n"},
      {{"image", "p", "-f", "gif", "--out", "fox.PNG"},
       "--out fox.PNG names a png file, and --format gif asks for another format; make them agree\n"},
      {{"image", "p", "-o", "fox.webp", "--transparent"},
       "--out fox.webp names a webp file, and a transparent background needs png; name the file .png\n"},
      {{"image", "p", "-o", "fox.jpg", "--background", "transparent"},
       "--out fox.jpg names a jpeg file, and a transparent background needs png; name the file .png\n"},
      {{"image", "p", "-o", "out/"}, "--out out/ names a folder; to save into it, use --out-dir out/\n"},
      {{"media", "edit", "shot.png", "x", "-o", "."}, "--out . names a folder; to save into it, use --out-dir .\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The fixture's gateway serves all rows, so one check after the loop is enough.
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(MediaNew, BytesOfAnotherFormatThanTheOutNameAreSavedWithANote) {
  testing_support::write_file(sandbox.root() + "/shot.png", "\x89PNG\r\n\x1a\nfake");
  const std::string png_answer = fmt::format(R"({{"images":[{{"base64":"{}","format":"png","index":0}}]}})", PNG_B64);
  const std::string empty_video = R"({"videos":[{"base64":"","format":"mp4","size_bytes":0,"index":0}],"model":"v"})";
  struct Case {
    std::vector<std::string> args;
    std::string answer, saved, note;
  };
  // In the first row name and flag agree on jpeg, but the gateway answers with png. The bytes are
  // kept unchanged under the requested name, and the note names the type found in them, not the
  // format the answer claims. The video row decodes to zero bytes: the file is still created, and
  // its content matches no known format.
  const Case cases[] = {
      {{"image", "p", "-o", "fox.jpg", "-f", "jpeg"},
       png_answer,
       "fox.jpg",
       "fox.jpg holds image/png, not the jpg its name says"},
      {{"media", "edit", "shot.png", "x", "--out", "edited.webp"},
       png_answer,
       "edited.webp",
       "edited.webp holds image/png, not the webp its name says"},
      {{"video", "p", "-o", "clip.mp4"},
       empty_video,
       "clip.mp4",
       "clip.mp4 holds data of no known format, not the mp4 its name says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    gateway.push(Answer::json(200, c.answer));
    const RunResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.saved + "\n");
    // The note goes to stderr and the status stays 0, so a script that reads the saved name from
    // stdout is not disturbed.
    EXPECT_EQ(r.err, "zelto-oru: note: " + c.note + " (the gateway chose the format)\n");
    EXPECT_TRUE(std::filesystem::exists(sandbox.root() + "/" + c.saved));
  }
}
