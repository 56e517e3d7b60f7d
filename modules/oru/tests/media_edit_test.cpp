/*
 * Runs `media edit` in a sandbox against a fake gateway and checks the exit status, both output
 * streams, the request sent and the file saved. The fixture supplies a key, the gateway's address
 * and a ready answer holding one edited PNG. Two tests follow edits that succeed; the third walks
 * a table of refusals and then confirms that the gateway saw no request. Arguments travel as a
 * list, so an empty string or a text with spaces stays one argument.
 */
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;
using oru_test::TINY_PNG;
using testing_support::Answer;
using testing_support::FakeGateway;

namespace {

// A minimal ISO base media head with the isom brand: sniffs as MP4 video.
const std::string MP4 = std::string(
                            "\0\0\0\x18"
                            "ftypisom\0\0\x02\0isomiso2",
                            24) +
                        std::string(64, '\0');
// Differs from the bytes of any input file here, so reading it back from disk shows that the
// answer was saved and not the upload.
const std::string EDITED = "\x89PNG\r\n\x1a\nedited";

// Builds the gateway's JSON reply around EDITED. The doubled braces are fmt's escape for literal
// ones; the single pair takes the base64 text.
std::string edit_answer() {
  return fmt::format(R"({{"images":[{{"base64":"{}","format":"png","index":0}}]}})",
                     zelto_util::base64::encode(EDITED));
}

// The gateway is declared before the sandbox, so it is built first and outlives it; the
// constructor can already ask for its URL.
class MediaEdit : public ::testing::Test {
 protected:
  MediaEdit() {
    sandbox.set_key();
    sandbox.set_base_url(gateway.url());
    gateway.set_default(Answer::json(200, edit_answer()));
  }
  void file(const std::string& name, const std::string& bytes) {
    testing_support::write_file(sandbox.root() + "/" + name, bytes);
  }
  FakeGateway gateway;
  Sandbox sandbox;
};

}  // namespace

TEST_F(MediaEdit, PostsTheWholeFileAndSavesTheEdit) {
  const std::string image = TINY_PNG + std::string(20000, 'x');  // longer than the router's 8192-byte look
  file("shot.png", image);
  const RunResult r = sandbox.run({"media", "edit", "shot.png", "make it blue"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(gateway.request_count(), 1u);
  const auto req = gateway.requests()[0];
  EXPECT_EQ(req.target, "/oru/v1/images/edit");
  // Comparing the whole body pins the default model, the field order and the encoding of all the
  // image's bytes; a truncated upload would give a shorter base64 string.
  EXPECT_EQ(req.body, fmt::format(R"({{"model":"gpt-image-1","prompt":"make it blue","input_images":["{}"]}})",
                                  zelto_util::base64::encode(image)));
  ASSERT_TRUE(r.out.starts_with(sandbox.gallery() + "/oru-edit-")) << r.out;
  ASSERT_TRUE(r.out.ends_with("-0.png\n")) << r.out;
  // The printed line is the path plus one newline, so dropping the last character leaves a name
  // that can be opened.
  EXPECT_EQ(testing_support::read_file(r.out.substr(0, r.out.size() - 1)), EDITED);
}

TEST_F(MediaEdit, GrammarModelAndJson) {
  file("shot.png", TINY_PNG);
  file("-x.png", TINY_PNG);
  struct Case {
    std::vector<std::string> args;
    std::string model;
    bool json;
  };
  // A flag's value is taken as it stands, even if it looks like a flag: `--model -m` selects the
  // model "-m". Of two --model flags the later wins, so "a" gives way to "b". A file may start
  // with a dash, and the instruction may be empty.
  const Case cases[] = {
      {{"shot.png", "x", "-m", "my-model"}, "my-model", false},
      {{"--json", "shot.png", "--model", "a", "x", "--model", "b"}, "b", true},
      {{"-x.png", "x", "--json", "--json"}, "gpt-image-1", true},
      {{"shot.png", "", "--model", "-m"}, "-m", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // A new gateway for each row keeps the request count at 1; the sandbox is shared and has to be
    // pointed at it again.
    FakeGateway gw;
    gw.set_default(Answer::json(200, edit_answer()));
    sandbox.set_base_url(gw.url());
    std::vector<std::string> args{"media", "edit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = sandbox.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(gw.request_count(), 1u);
    EXPECT_TRUE(gw.requests()[0].body.starts_with(fmt::format(R"({{"model":"{}",)", c.model)));
    if (c.json) {
      EXPECT_TRUE(r.out.starts_with("[\"" + sandbox.gallery() + "/oru-edit-")) << r.out;
      EXPECT_TRUE(r.out.ends_with(".png\"]\n")) << r.out;
    } else {
      EXPECT_TRUE(r.out.starts_with(sandbox.gallery() + "/oru-edit-")) << r.out;
    }
  }
}

TEST_F(MediaEdit, FailuresComeInOrderAndSendNothing) {
  file("shot.png", TINY_PNG);
  file("clip.mp4", MP4);
  file("song.mp3", std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(64, '\0'));
  file("notes.txt", "hello");
  file("README", "hello");
  const std::string supported =
      "images: .png .jpg .jpeg .gif .webp .bmp .tiff .tif .heic .heif | video: .mp4 .mov .m4v .webm .mkv .avi | "
      "audio: .mp3 .wav .m4a .flac .ogg .aac";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    // Rows that leave this out run with a key. The rows without one show which refusals come
    // before the credentials check.
    bool with_key = true;
  };
  // The rows pin the order of the checks. A bad flag is reported although missing.png does not
  // exist, so flags come before the file. The video and audio rows have no key and still get the
  // routing message, so routing comes before credentials. Usage errors exit with 2, later failures
  // with 1.
  const Case cases[] = {
      {{}, 2, "media edit needs a file: media edit shot.png \"…\"\n"},
      {{"shot.png"}, 2, "media edit needs an instruction (quoted)\n"},
      {{"shot.png", "x", "extra"}, 2, "media edit takes <file> and one quoted instruction\n"},
      {{"missing.png", "x", "--size", "512"},
       2,
       "unknown flag '--size'. media edit accepts --model, --out, --out-dir, --json, --preview, --idempotency-key\n"},
      {{"shot.png", "x", "--"},
       2,
       "unknown flag '--'. media edit accepts --model, --out, --out-dir, --json, --preview, --idempotency-key\n"},
      {{"shot.png", "x", "-m"}, 2, "--model needs a value\n"},
      // Positions are fixed: the instruction is taken as the file, and routing refuses it.
      {{"make it blue", "shot.png"},
       1,
       "zelto-oru: cannot read 'make it blue': No such file or directory (os error 2)\n"},
      {{"README", "x"},
       1,
       fmt::format("zelto-oru: 'README' has no file extension; media edit routes by extension + sniffed MIME "
                   "(try renaming the file with its real extension). Supported types: {}\n",
                   supported)},
      {{"notes.txt", "x"},
       1,
       fmt::format("zelto-oru: unsupported media type '.txt'. Supported types: {}\n", supported)},
      {{"gone.png", "x"}, 1, "zelto-oru: cannot read 'gone.png': No such file or directory (os error 2)\n"},
      {{"clip.mp4", "trim"},
       1,
       "zelto-oru: editing video.pipeline files is not wired in this module (video.pipeline has no single-call SDK "
       "edit) — for video use the Kollate pipeline; for audio use `media new`\n",
       false},
      {{"song.mp3", "louder"},
       1,
       "zelto-oru: editing audio.fx files is not wired in this module (audio.fx has no single-call SDK edit) — for "
       "video use the Kollate pipeline; for audio use `media new`\n",
       false},
      {{"shot.png", "x"},
       1,
       "zelto-oru: no gateway credentials (no gateway API key found: set ORU_API_KEY or KELTRAM_API_KEY, or store "
       "one with `secrets set ORU_API_KEY`); set ORU_API_KEY or store 'ORU_API_KEY' in secrets\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // The sandbox keeps its environment from row to row, so the key must be set or removed each
    // time; otherwise a row would inherit the state of the one before.
    if (c.with_key) {
      sandbox.set_key();
    } else {
      sandbox.unset_env("ORU_API_KEY");
    }
    std::vector<std::string> args{"media", "edit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = sandbox.run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // One count after the loop covers all rows, since they share the fixture's gateway.
  EXPECT_EQ(gateway.request_count(), 0u);
}
