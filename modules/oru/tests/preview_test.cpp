// Pictures under the saved locations, seen through a pseudo-terminal: the
// exact kitty and iTerm2 sequences, when auto draws nothing, forced methods,
// pictures that cannot be drawn and the gallery's thumbnails.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"
#include "pictures.hpp"
#include "tmux_envelopes.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::Answer;
using testing_support::FakeGateway;

namespace fs = std::filesystem;

namespace {

// At the 8×16 pixel cells that Scene sets up, 64×32 pixels cover 64/8 = 8 columns and 32/16 = 2
// rows. The sizes expected below (c=8,r=2 for kitty, width=8;height=2 for iTerm2, two line feeds
// inside tmux) follow from this, so a change of size here must be carried into them.
const std::string RED_BLUE_PNG = oru_test::png_of(64, 32, {255, 0, 0}, {0, 0, 255});

// Builds the gateway's JSON body from pairs of format and raw bytes, in the order given. The bytes
// go in as Base64, so they need no JSON escaping; the format is pasted as it is.
std::string images_answer(const std::vector<std::pair<std::string, std::string>>& media) {
  std::string items;
  for (const auto& [format, bytes] : media) {
    // The index is the number of opening braces already in `items`: each earlier item has one, and
    // Base64 has none. The arguments are worked out before the append, so the first item gets 0,
    // the second 1. A format with a brace in it would upset the count.
    items += fmt::format(R"({}{{"base64":"{}","format":"{}","index":{}}})", items.empty() ? "" : ",",
                         zelto_util::base64::encode(bytes), format, std::count(items.begin(), items.end(), '{'));
  }
  return fmt::format(R"({{"images":[{}]}})", items);
}

// A sandbox with a key, a gateway that answers `media` once, standard output
// a terminal of 24×80 cells of 8×16 pixels, and TERM as given.
struct Scene {
  // Declared before the sandbox, so it is built first, when its URL is needed, and destroyed last.
  FakeGateway gateway;
  Sandbox sandbox;
  explicit Scene(const std::vector<std::pair<std::string, std::string>>& media = {{"png", RED_BLUE_PNG}},
                 const char* term = "xterm-256color") {
    // Set as the default answer, so a test that runs the program several times on one scene gets
    // the same pictures each time.
    gateway.set_default(Answer::json(200, images_answer(media)));
    sandbox.set_key();
    sandbox.set_base_url(gateway.url());
    sandbox.set_stdout_terminal(true);
    // 640/80 = 8 pixels across and 384/24 = 16 down for each cell. Tests that need another size
    // call set_terminal_size again before they run the program.
    sandbox.set_terminal_size(24, 80, 640, 384);
    // With a null `term`, TERM is left as the sandbox has it; the "no TERM" case relies on that.
    if (term != nullptr) {
      sandbox.set_env("TERM", term);
    }
  }
};

// The payload of a kitty sequence that ends in a line feed, its chunks
// joined; each chunk's keys are checked: `keys` on the first only, and m=1
// on all but the last.
std::string kitty_payload(std::string_view text, std::string_view keys) {
  std::string payload;
  // Each pass takes one chunk, from ESC _ G up to ESC backslash, off the front of `text`, until
  // just the closing line feed is left. Empty input skips the loop and fails at the check after
  // it.
  for (bool first = true; !text.empty() && text != "\n"; first = false) {
    const std::size_t semicolon = text.find(';');
    const std::size_t end = text.find("\x1b\\");
    // Text between or after the chunks that is not a kitty sequence ends the walk with a failure
    // and an empty payload, instead of calling substr with positions that were not found.
    if (!text.starts_with("\x1b_G") || semicolon == std::string_view::npos || end == std::string_view::npos) {
      ADD_FAILURE() << "not a kitty sequence: " << text.substr(0, 40);
      return {};
    }
    // A chunk is the last one when nothing but the line feed follows it. With other bytes behind
    // it, m=1 is expected of it, so stray output after the picture shows up as a mismatch.
    const bool last = text.substr(end + 2) == "\n";
    // The 3 skipped bytes are ESC, underscore and G. With the keys a=T,f=100 a picture in three
    // chunks must read "a=T,f=100,m=1", then "m=1", then "m=0"; one in a single chunk reads
    // "a=T,f=100,m=0".
    EXPECT_EQ(text.substr(3, semicolon - 3),
              fmt::format("{}{}", first ? fmt::format("{},", keys) : "", last ? "m=0" : "m=1"));
    // The kitty protocol allows at most 4096 bytes of encoded data in a chunk. The count leaves
    // out the semicolon and the terminator.
    EXPECT_LE(end - semicolon - 1, 4096u);
    payload += text.substr(semicolon + 1, end - semicolon - 1);
    text.remove_prefix(end + 2);
  }
  EXPECT_EQ(text, "\n");
  return payload;
}

std::string saved_file(const std::string& location) { return testing_support::read_file(location); }

}  // namespace

// The first line of output is the saved file's location and the rest is the picture. The payload
// is taken out of its sequence, decoded and compared with the file on disk, so a picture that was
// encoded anew or scaled on the way would fail.
TEST(Preview, KittyAndITermGetTheSavedFileItsBytesExactly) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"kitty", {{"TERM", "xterm-kitty"}}},
      {"kitty by its window", {{"KITTY_WINDOW_ID", "3"}}},
      {"iTerm2", {{"TERM_PROGRAM", "iTerm.app"}}},
      {"WezTerm", {{"TERM_PROGRAM", "WezTerm"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // These go on top of Scene's TERM of xterm-256color. The first case replaces it; the other
    // three keep it, so there the terminal has to be told by the other variable.
    for (const auto& [name, value] : c.env) {
      scene.sandbox.set_env(name, value);
    }
    const RunResult r = scene.sandbox.run({"image", "a flag"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::size_t line_end = r.out.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    const std::string location = r.out.substr(0, line_end);
    ASSERT_TRUE(location.starts_with(scene.sandbox.gallery() + "/oru-image-")) << location;
    const std::string saved = saved_file(location);
    // Ties the file to what the gateway sent; the last check then ties the drawn bytes to the
    // file.
    ASSERT_EQ(saved, RED_BLUE_PNG);
    const std::string picture = r.out.substr(line_end + 1);
    std::string payload;
    if (std::string_view(c.name).starts_with("kitty")) {
      // 64×32 pixels are 8×2 cells of 8×16, never drawn larger.
      payload = kitty_payload(picture, "a=T,f=100,q=2,c=8,r=2");
    } else {
      // `size` counts the bytes of the file, not of its Base64 form, and the sequence carries the
      // whole payload in one piece.
      const std::string head =
          fmt::format("\x1b]1337;File=inline=1;size={};width=8;height=2;preserveAspectRatio=1:", saved.size());
      ASSERT_TRUE(picture.starts_with(head)) << picture.substr(0, 80);
      ASSERT_TRUE(picture.ends_with("\a\n"));
      // The 2 bytes taken off the end are the BEL that closes the sequence and the line feed after
      // it. The two assertions above must hold first, or this length could wrap around.
      payload = picture.substr(head.size(), picture.size() - head.size() - 2);
    }
    // A payload that does not decode becomes a text that differs from the saved bytes, so it fails
    // here without reading an empty optional.
    EXPECT_EQ(zelto_util::base64::decode(payload).value_or("not Base64"), saved);
  }
}

// Each case must succeed, write exactly the expected standard error and put no escape byte on
// standard output. Most expect silence; five images bring the hint, which gives the command that
// shows them.
TEST(Preview, AutoDrawsNothingWhereAPictureDoesNotBelong) {
  // `where`: what the hint names between `gallery` and `--preview`.
  const auto many = [](std::string_view where = "") {
    return fmt::format(
        "zelto-oru: preview: 5 images are more than auto draws; to see them: zelto-oru gallery{} --preview --limit 5\n",
        where);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool terminal;
    const char* term;
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> media;
    std::string err;
  };
  const std::vector<std::pair<std::string, std::string>> one{{"png", RED_BLUE_PNG}};
  // The parentheses matter: this is five copies of the one picture, the count at which auto gives
  // the hint instead of drawing.
  const std::vector five(5, one[0]);
  const Case cases[] = {
      {"a pipe", {"image", "x"}, false, "xterm-kitty", {}, one, ""},
      {"a pipe, forced", {"image", "x", "--preview", "kitty"}, false, "xterm-kitty", {}, one, ""},
      {"JSON", {"image", "x", "--json"}, true, "xterm-kitty", {}, one, ""},
      {"no TERM", {"image", "x"}, true, nullptr, {}, one, ""},
      {"dumb", {"image", "x"}, true, "dumb", {}, one, ""},
      {"never", {"image", "x", "--preview", "never"}, true, "xterm-kitty", {}, one, ""},
      {"never by default", {"image", "x"}, true, "xterm-kitty", {{"ORU_PREVIEW", "never"}}, one, ""},
      {"the flag wins", {"image", "x", "--preview", "never"}, true, "xterm-kitty", {{"ORU_PREVIEW", "kitty"}}, one, ""},
      {"not an image", {"image", "x"}, true, "xterm-kitty", {}, {{"mp4", "....ftypmp42"}}, ""},
      {"five images", {"image", "x"}, true, "xterm-kitty", {}, five, many()},
      // Saved elsewhere, the hint names their folder, as one shell word.
      {"five in a folder", {"image", "x", "--out-dir", "a'b"}, true, "xterm-kitty", {}, five, many(" --dir 'a'\\''b'")},
      {"five from one name", {"image", "x", "-o", "fox.png"}, true, "xterm-kitty", {}, five, many(" --dir .")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(c.media, c.term);
    // Replaces the terminal that Scene's constructor sets, so the two pipe cases run with standard
    // output not a terminal.
    scene.sandbox.set_stdout_terminal(c.terminal);
    for (const auto& [name, value] : c.env) {
      scene.sandbox.set_env(name, value);
    }
    const RunResult r = scene.sandbox.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // JSON comes as one line; otherwise there is one location line for each medium, so five images
    // give 5. The test looks at the last argument, so --json has to stay last in its case.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.args.back() == "--json" ? 1 : c.media.size());
  }
}

// The folder's name is cut out of the hint and checked twice: against the exact quoting, where a
// case gives one, and by letting bash expand it back to the name the program was given.
TEST(Preview, TheHintNamesAFolderAsTheShellReadsItBack) {
  // What copying the hint from the terminal gives, read back by bash; a name
  // that shows as it is keeps the single quotes of the case above.
  struct Case {
    std::string name;
    std::string word;  // empty: only read back
  };
  // In the $'...' form control bytes, the single quote and the exclamation mark are expected as
  // \xHH and a backslash doubled, while a printable letter such as é keeps its two bytes. U+0085
  // is a control character too, so both of its bytes are escaped.
  const Case cases[] = {
      {"line\nfeed", "$'line\\x0afeed'"},
      {"it's\tC:\\ !", "$'it\\x27s\\x09C:\\\\ \\x21'"},
      {"esc\x1b[31mred", ""},
      {"next line\xc2\x85", "$'next line\\xc2\\x85'"},
      {"bidi\xe2\x80\xaegnp.txt", ""},
      {"caf\xc3\xa9\x7f", "$'caf\xc3\xa9\\x7f'"},
  };
  const std::string head =
      "zelto-oru: preview: 5 images are more than auto draws; to see them: zelto-oru gallery --dir ";
  const std::string tail = " --preview --limit 5\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Scene scene(std::vector(5, std::pair<std::string, std::string>{"png", RED_BLUE_PNG}), "xterm-kitty");
    const RunResult r = scene.sandbox.run({"image", "x", "--out-dir", c.name});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << r.err;
    const std::string word = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
    if (!c.word.empty()) {
      EXPECT_EQ(word, c.word);
    }
    // Bytes of 0x80 and above are negative where char is signed, hence the test for b >= 0;
    // without it the parts of é would count as control bytes. This also covers the cases that
    // state no exact word.
    EXPECT_EQ(std::count_if(word.begin(), word.end(), [](char b) { return b >= 0 && b < 0x20; }), 0);
    testing_support::ProcessSpec shell;
    // The word goes into the command unquoted, so bash itself undoes the quoting. `printf %s` adds
    // no line feed, which lets the output be compared with the name byte for byte.
    shell.argv = {"/bin/bash", "-c", "printf %s " + word};
    EXPECT_EQ(testing_support::run_process(shell).out, c.name);
  }
}

// TERM is dumb, where auto draws nothing, so whatever appears here comes from the method asked
// for: twice by the flag, then by ORU_PREVIEW with no flag given.
TEST(Preview, AForcedMethodIsUsedAsAsked) {
  Scene scene({{"png", RED_BLUE_PNG}}, "dumb");
  const RunResult symbols = scene.sandbox.run({"image", "x", "--preview", "symbols"});
  EXPECT_EQ(symbols.status, 0) << symbols.err;
  EXPECT_EQ(symbols.err, "");
  EXPECT_TRUE(symbols.out.ends_with("\x1b[0m\n")) << symbols.out;
  const RunResult sixel = scene.sandbox.run({"image", "x", "--preview", "sixel"});
  // ESC P opens the sixel data and must come straight after the line feed that ends the location.
  EXPECT_NE(sixel.out.find("\n\x1bP"), std::string::npos) << sixel.out;
  scene.sandbox.set_env("ORU_PREVIEW", "iterm");
  const RunResult iterm = scene.sandbox.run({"image", "x"});
  EXPECT_NE(iterm.out.find("\n\x1b]1337;File=inline=1;"), std::string::npos) << iterm.out;
}

// A wrong word after the flag stops the run with status 2, while a wrong word in the variable
// costs one note and the run goes on. Case counts: "Kitty" is refused.
TEST(Preview, WrongWordsAreNamed) {
  Scene scene;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"image", "x", "--preview", "always"},
                                               {"media", "edit", "shot.png", "x", "--preview", "Kitty"}}) {
    const RunResult r = scene.sandbox.run(args);
    EXPECT_EQ(r.status, 2);
    // The wrong word is last in both argument lists, so args.back() is what the message must
    // quote.
    EXPECT_EQ(r.err,
              fmt::format("--preview takes auto, never, kitty, iterm, sixel or symbols, not '{}'\n", args.back()));
  }
  EXPECT_EQ(scene.sandbox.run({"image", "x", "--preview"}).err, "--preview needs a value\n");
  // The words are checked before the gateway is asked, so a typing mistake does not cost a
  // generated picture. This has to come before the run below, which does send a request.
  EXPECT_EQ(scene.gateway.requests().size(), 0u);

  // A variable that holds another word is named and taken as auto.
  scene.sandbox.set_env("ORU_PREVIEW", "yes please");
  scene.sandbox.set_env("TERM", "xterm-kitty");
  const RunResult r = scene.sandbox.run({"image", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "zelto-oru: preview: ORU_PREVIEW is 'yes please', none of auto, never, kitty, iterm, sixel or symbols; "
            "taken as auto\n");
  EXPECT_NE(r.out.find("\x1b_Ga=T,f=100"), std::string::npos);
}

TEST(Preview, APictureThatCannotBeDrawnIsOneNote) {
  // The header claims 9000×9000 pixels; nothing past it is read.
  std::string huge = RED_BLUE_PNG;
  // In a PNG the 8 byte signature and the 8 bytes of chunk length and type put the width at offset
  // 16 and the height at 20, both big-endian. 0x2328 is 9000. The explicit length of 8 keeps the
  // zero bytes, at which a plain C string would end.
  huge.replace(16, 8, std::string("\0\0\x23\x28\0\0\x23\x28", 8));
  // A PNG ends in an IEND chunk of 12 bytes, so taking off 30 also removes 18 bytes of what comes
  // before it. The header stays whole, and the failure comes from decoding.
  const std::string cut = RED_BLUE_PNG.substr(0, RED_BLUE_PNG.size() - 30);
  struct Case {
    const char* name;
    std::string bytes;
    // Compared as a prefix, since the decoder's own words may follow "cannot decode the png: ".
    std::string reason;
  };
  const Case cases[] = {
      {"too large", huge, "the png is 9000×9000 pixels, more than 8192×8192"},
      {"cut short", cut, "cannot decode the png: "},
      {"not a picture", "<svg onload=alert(1)>", "not a png, jpeg, webp or gif image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad picture comes first, so the good one after it shows that a failure does not end the
    // drawing.
    Scene scene({{"png", c.bytes}, {"png", RED_BLUE_PNG}});
    const RunResult r = scene.sandbox.run({"image", "x", "--preview", "symbols"});
    EXPECT_EQ(r.status, 0);
    // The note must name the file it is about, which is the one on the first line of output.
    const std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(r.err.starts_with(fmt::format("zelto-oru: preview: {}: {}", first, c.reason))) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    // The next picture is drawn all the same.
    EXPECT_TRUE(r.out.ends_with("\x1b[0m\n"));
  }
}

// Lays out an installation with the program and its gateway module but without the preview module.
// The picture must still be saved and its location printed with status 0; what changes is the
// note, which differs for auto, for a forced method and for a module that does not fit.
TEST(Preview, WithoutTheModuleNothingIsDrawnAndOneNoteSaysWhy) {
  Scene scene;
  const fs::path bin = fs::path(scene.sandbox.root()) / "prefix" / "bin";
  // Folds any ".." steps in the path as text, because the messages below are compared with
  // dir.string() letter for letter.
  const fs::path dir = (bin / ORU_MODULE_DIR).lexically_normal();
  fs::create_directories(dir);
  fs::create_directories(bin);
  fs::copy_file(ORU_BINARY, bin / "zelto-oru");
  fs::copy_file(GATEWAY_MODULE, dir / "zelto-oru-gateway.so");
  scene.sandbox.set_program((bin / "zelto-oru").string());
  scene.sandbox.set_env("TERM", "xterm-kitty");
  const RunResult automatic = scene.sandbox.run({"image", "x"});
  EXPECT_EQ(automatic.status, 0) << automatic.err;
  EXPECT_EQ(automatic.err,
            "zelto-oru: preview: cannot draw: pictures need the zelto-oru-preview package; install it, or set "
            "ORU_PREVIEW=never\n");
  EXPECT_EQ(std::count(automatic.out.begin(), automatic.out.end(), '\n'), 1) << automatic.out;
  // never says nothing, nor does auto where it would not draw.
  EXPECT_EQ(scene.sandbox.run({"image", "x", "--preview", "never"}).err, "");
  scene.sandbox.set_stdout_terminal(false);
  EXPECT_EQ(scene.sandbox.run({"image", "x"}).err, "");
  scene.sandbox.set_stdout_terminal(true);
  scene.sandbox.set_env("ORU_PREVIEW", "never");
  EXPECT_EQ(scene.sandbox.run({"image", "x"}).err, "");
  // Auto has to be back in force for the stray module's run at the end, which gives no flag and
  // would otherwise stay silent.
  scene.sandbox.unset_env("ORU_PREVIEW");

  // Asking for a method by name brings the dynamic loader's own message with the full path, where
  // auto gave advice about the package.
  const RunResult forced = scene.sandbox.run({"image", "x", "--preview", "kitty"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.err,
            fmt::format("zelto-oru: preview: cannot draw: {}/zelto-oru-preview.so: cannot open shared object "
                        "file: No such file or directory; install zelto-oru-preview\n",
                        dir.string()));

  // A module that is there but not this program's is named, in auto too.
  fs::copy_file(STRAY_MODULE, dir / "zelto-oru-preview.so");
  const RunResult stray = scene.sandbox.run({"image", "x"});
  EXPECT_EQ(stray.status, 0);
  EXPECT_TRUE(
      stray.err.starts_with(fmt::format("zelto-oru: preview: cannot draw: {}/zelto-oru-preview.so ", dir.string())))
      << stray.err;
  EXPECT_TRUE(stray.err.ends_with("; install zelto-oru-preview\n")) << stray.err;
  EXPECT_EQ(std::count(stray.err.begin(), stray.err.end(), '\n'), 1);
}

TEST(Preview, InsideTmuxAForcedPictureGoesThroughItsPassthrough) {
  const std::string note =
      "zelto-oru: preview: inside tmux, pictures reach the terminal only when tmux has allow-passthrough on "
      "(tmux set -g allow-passthrough on)\n";
  for (const char* method : {"kitty", "iterm", "sixel"}) {
    SCOPED_TRACE(method);
    Scene scene;
    // Run before TMUX is set, as the reference for what the envelopes must contain. A new Scene
    // for each method keeps the variable from reaching the next reference run.
    const RunResult plain = scene.sandbox.run({"image", "x", "--preview", method});
    scene.sandbox.set_env("TMUX", "/tmp/tmux-1000/default,4242,0");
    const RunResult r = scene.sandbox.run({"image", "x", "--preview", method});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, note);
    const std::size_t line_end = r.out.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    // Every byte of the picture inside envelopes, then the 2 rows it takes
    // (64×32 pixels, never drawn larger than they are).
    std::string_view picture = std::string_view(r.out).substr(line_end + 1);
    // The call also moves `picture` past the envelopes it has read, so what is left in the view
    // afterwards is the text that follows them.
    const auto inner = oru_test::tmux_unwrapped(picture, 1000 * 1000);
    ASSERT_TRUE(inner.has_value()) << r.out.substr(0, 200);
    EXPECT_EQ(picture, std::string(2, '\n'));
    const std::string_view expected = std::string_view(plain.out).substr(plain.out.find('\n') + 1);
    ASSERT_TRUE(expected.ends_with('\n'));
    // Outside tmux the picture ends in one line feed that is not part of its sequence; it is
    // dropped before the two are compared.
    EXPECT_EQ(*inner, expected.substr(0, expected.size() - 1));
  }

  // Symbols need no passthrough, and auto inside tmux draws symbols.
  Scene scene({{"png", RED_BLUE_PNG}}, "tmux-256color");
  scene.sandbox.set_env("TMUX", "/tmp/tmux-1000/default,4242,0");
  // Outside tmux this variable makes auto choose kitty, as the first test shows; here TMUX must
  // outweigh it.
  scene.sandbox.set_env("KITTY_WINDOW_ID", "1");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"image", "x", "--preview", "symbols"}, {"image", "x"}}) {
    const RunResult r = scene.sandbox.run(args);
    EXPECT_EQ(r.err, "");
    // ESC P opens both sixel data and tmux's passthrough envelope, and ESC underscore opens a
    // kitty sequence, so these two checks rule out all three.
    EXPECT_EQ(r.out.find("\x1bP"), std::string::npos);
    EXPECT_EQ(r.out.find("\x1b_"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\x1b[0m\n")) << r.out;
  }
}

// Uses a bare Sandbox with no key and no gateway set, since the listing works from files on disk
// alone.
TEST(Preview, TheGalleryDrawsEachListedImageWithoutAKey) {
  Sandbox sandbox;
  sandbox.set_stdout_terminal(true);
  // 1000/100 = 10 and 800/40 = 20, so a cell is 10×20 pixels here, unlike the 8×16 of Scene.
  sandbox.set_terminal_size(40, 100, 1000, 800);
  sandbox.set_env("TERM", "xterm-kitty");
  fs::create_directories(sandbox.gallery());
  const std::string older = sandbox.gallery() + "/oru-image-1000-0.png";
  const std::string clip = sandbox.gallery() + "/oru-video-2000-0.mp4";
  const std::string newer = sandbox.gallery() + "/oru-image-3000-0.png";
  testing_support::write_file(older, RED_BLUE_PNG);
  testing_support::write_file(clip, "....ftypmp42");
  testing_support::write_file(newer, oru_test::png_of(10, 10, {0, 255, 0}, {0, 255, 0}));
  // Sets the modification time that many seconds into the past. The files are written right after
  // one another, and their times would otherwise be almost equal.
  const auto at = [](const std::string& path, int seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  at(older, 300);
  at(clip, 200);
  at(newer, 100);

  const RunResult plain = sandbox.run({"gallery"});
  EXPECT_EQ(plain.out, fmt::format("{}\n{}\n{}\n", newer, clip, older));

  // A limit of 2 takes in the newest image and the clip and leaves out the older image. The clip
  // is listed by name without a picture.
  const RunResult r = sandbox.run({"gallery", "--preview", "--limit", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A thumbnail: at most 40 columns and a quarter of the height; 10×10 pixels are one cell of 10×20.
  const std::string head = newer + "\n";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out.substr(0, 200);
  const std::size_t clip_at = r.out.find(clip + "\n");
  ASSERT_NE(clip_at, std::string::npos);
  // The picture is whatever stands between the two location lines, so kitty_payload also proves
  // that nothing else was printed there.
  EXPECT_EQ(zelto_util::base64::decode(
                kitty_payload(r.out.substr(head.size(), clip_at - head.size()), "a=T,f=100,q=2,c=1,r=1"))
                .value_or(""),
            testing_support::read_file(newer));
  EXPECT_TRUE(r.out.ends_with(clip + "\n"));

  const RunResult symbols = sandbox.run({"gallery", "--limit", "1", "--preview", "symbols"});
  EXPECT_TRUE(symbols.out.starts_with(newer + "\n\x1b[")) << symbols.out;
  const RunResult json = sandbox.run({"gallery", "--preview", "--json"});
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
}

namespace {

// The program's peak with a preview may pass its peak without one by the
// decoding budget and the preview module's libraries, never by more.
constexpr long MOST_PREVIEW_KIB = (64 + 16) * 1024;

}  // namespace

#if !defined(ORU_TEST_UNDER_ASAN)
// Memory is what this proves, and the sanitizers change it; the module's own
// tests decode the same pictures under them.
TEST(Preview, APictureCostsWhatItsCellsShowWhateverItsFileClaims) {
  // 80×24 cells, pixels untold: 80×12 cells of 8×16 for the picture.
  constexpr std::size_t CELL_PIXELS = 80 * 8 * 12 * 16;
  // The bytes a run wrote after its first line: the picture under the location.
  const auto picture_bytes = [](const RunResult& r) {
    const std::size_t line_end = r.out.find('\n');
    return line_end == std::string::npos ? 0 : r.out.size() - line_end - 1;
  };
  struct Case {
    const char* name;
    const char* format;
    std::string bytes;
    std::string note;  // what the note says after the location; empty: drawn
  };
  // The cases with a note must be refused, the others drawn within the memory bound. At 3 bytes a
  // pixel 8192×8192 comes to 192 MiB, far past the 80 MiB allowed on top of the plain run, so the
  // first case passes only if that picture is not held whole.
  const Case cases[] = {
      {"8192² png", "png", oru_test::flat_png(8192, 8192, oru_test::RED), ""},
      {"4096² jpeg", "jpeg", oru_test::jpeg_of(4096, 4096, oru_test::RED, oru_test::BLUE), ""},
      {"8192² lossless webp", "webp", oru_test::webp_8192_lossless(),
       "decoding a lossless webp of 8192×8192 pixels takes 258 MiB, more than the 64 MiB a preview may take"},
      {"8192² progressive jpeg", "jpeg", oru_test::progressive_jpeg_bomb(8192, 8192, 16),
       "decoding a progressive jpeg of 8192×8192 pixels takes 193 MiB, more than the 64 MiB a preview may take"},
      {"256 scans", "jpeg", oru_test::progressive_jpeg_bomb(2048, 2048, 256),
       "cannot decode the jpeg: its scans decode more than 16777216 blocks"},
      {"16-bit interlaced png", "png", oru_test::flat_png(4096, 4096, oru_test::BLUE, 16, true), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene({{c.format, c.bytes}}, "xterm-kitty");
    // Leaves out the pixel sizes that Scene gave, so the program has to assume a cell size.
    scene.sandbox.set_terminal_size(24, 80);
    // The baseline receives the same answer and saves the same file, so the difference in peak
    // memory is the cost of the preview and not of the download.
    const RunResult plain = scene.sandbox.run({"image", "x", "--preview", "never"});
    for (const char* method : {"auto", "symbols"}) {
      SCOPED_TRACE(method);
      const RunResult r = scene.sandbox.run({"image", "x", "--preview", method});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string location = r.out.substr(0, r.out.find('\n'));
      EXPECT_EQ(r.err, c.note.empty() ? "" : fmt::format("zelto-oru: preview: {}: {}\n", location, c.note));
      // 4 bytes for each of the cells' pixels: 3 of RGB, in Base64.
      EXPECT_LE(picture_bytes(r), 4 * CELL_PIXELS);
      // Holds in both directions: a refused picture leaves nothing under its location, and one
      // without a note must have drawn something.
      EXPECT_EQ(picture_bytes(r) == 0, !c.note.empty());
      EXPECT_LE(r.max_rss_kib, plain.max_rss_kib + MOST_PREVIEW_KIB);
    }
  }
}
// However many pictures a gallery holds, one is decoded at a time, each within the budget.
TEST(Preview, TheGalleryPreviewsManyPicturesWithinOneBudget) {
  Sandbox sandbox;
  sandbox.set_stdout_terminal(true);
  sandbox.set_env("TERM", "xterm-256color");
  const std::string dir = sandbox.gallery();
  fs::create_directories(dir);
  const std::pair<const char*, std::string> files[] = {
      {"a.webp", oru_test::webp_8192_lossless()},
      {"b.png", oru_test::flat_png(4096, 4096, oru_test::RED)},
      {"c.jpg", oru_test::jpeg_of(4096, 4096, oru_test::RED, oru_test::BLUE)},
      {"d.jpg", oru_test::progressive_jpeg_bomb(8192, 8192, 16)},
      {"e.jpg", oru_test::progressive_jpeg_bomb(2048, 2048, 256)},
      {"f.webp", oru_test::webp_8192_lossless()},
      {"g.png", oru_test::flat_png(4096, 4096, oru_test::BLUE, 16, true)},
  };
  for (const auto& [name, bytes] : files) {
    testing_support::write_file(dir + "/" + name, bytes);
  }
  const RunResult plain = sandbox.run({"gallery"});
  for (const char* method : {"symbols", "kitty"}) {
    SCOPED_TRACE(method);
    const RunResult r = sandbox.run({"gallery", "--preview", method});
    EXPECT_EQ(r.status, 0) << r.err;
    // The four notes are for a.webp, d.jpg, e.jpg and f.webp, the kinds refused in the test above;
    // the two flat PNGs and c.jpg are drawn. The count does not depend on the order of the
    // listing.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
    EXPECT_LE(r.max_rss_kib, plain.max_rss_kib + MOST_PREVIEW_KIB);
  }
}

#endif

TEST(Preview, ATerminalOfAnySizeGetsAPictureNoLargerThanItsOwnPixels) {
  struct Case {
    unsigned short rows, columns, width_pixels, height_pixels;
  };
  const std::string jpeg = oru_test::jpeg_of(64, 48, oru_test::RED, oru_test::BLUE);
  Scene scene({{"jpeg", jpeg}}, "xterm-256color");
  const RunResult plain = scene.sandbox.run({"image", "x", "--preview", "never"});
  // The first claims cells of 1×1 pixel, the second gives no pixel sizes, and the third has a
  // single column with cells 1 pixel wide and 32767 high. 65535 is the largest value the
  // terminal's 16-bit size fields can hold.
  for (const Case& c : {Case{65535, 65535, 65535, 65535}, Case{1000, 2000, 0, 0}, Case{2, 1, 1, 65535}}) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns);
    scene.sandbox.set_terminal_size(c.rows, c.columns, c.width_pixels, c.height_pixels);
    for (const char* method : {"symbols", "sixel", "kitty"}) {
      SCOPED_TRACE(method);
      const RunResult r = scene.sandbox.run({"image", "x", "--preview", method});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // 64×48 pixels are at most 8×3 cells of 8×16 (a cell this terminal claims is not believed).
      const std::string picture = r.out.substr(r.out.find('\n') + 1);
      if (std::string_view(method) == "symbols") {
        // Symbols take one line for each row of cells, and 48/16 = 3 rows is the most this picture
        // may use.
        EXPECT_LE(std::count(picture.begin(), picture.end(), '\n'), 3) << picture;
      }
      EXPECT_LE(picture.size(), 64u * 1024);
#ifndef ORU_TEST_UNDER_ASAN
      EXPECT_LE(r.max_rss_kib, plain.max_rss_kib + MOST_PREVIEW_KIB);
#endif
    }
  }
}

TEST(Preview, TheGalleryOpensTheNamesItListedAndNamesThemOnce) {
  Sandbox sandbox;
  sandbox.set_stdout_terminal(true);
  sandbox.set_env("TERM", "xterm-kitty");
  const std::string dir = sandbox.gallery();
  fs::create_directories(dir);
  // Two names that print alike: the first is no picture, the second is one.
  testing_support::write_file(dir + "/bad\xff.png", "<svg/>");
  testing_support::write_file(dir + "/bad\xef\xbf\xbd.png", RED_BLUE_PNG);
  // Past the size the preview reads, in a sparse file.
  testing_support::write_file(dir + "/big.png", "");
  // One byte over 64 MiB. Growing an empty file this way need not write the data to disk.
  fs::resize_file(dir + "/big.png", 64 * 1024 * 1024 + 1);
  const RunResult r = sandbox.run({"gallery", "--preview", "kitty"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string shown = dir + "/bad\xef\xbf\xbd.png";
  EXPECT_NE(r.err.find(fmt::format("zelto-oru: preview: {}: not a png, jpeg, webp or gif image\n", shown)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(fmt::format("zelto-oru: preview: {}/big.png: larger than 64 MiB\n", dir)), std::string::npos)
      << r.err;
  // One note for the file that is no picture and one for the big file; the good picture adds none,
  // although its name looks the same as the first one's.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  // The real picture is drawn once, from its own bytes.
  std::size_t pictures = 0;
  // After the first hit the search asks for a=T, which stands in a picture's first chunk, so
  // further chunks of the same picture are not counted as new ones.
  for (std::size_t at = r.out.find("\x1b_G"); at != std::string::npos; at = r.out.find("\x1b_Ga=T", at + 1)) {
    ++pictures;
  }
  EXPECT_EQ(pictures, 1u) << r.out;
}

// The listing is made first and the files are drawn in turn, so a name can come to mean another
// file in between. Both cases swap the second file while the first is being drawn and expect a
// note instead of a picture.
TEST(Preview, AListedFileReplacedBeforeItsTurnIsNotOpened) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& root)> replace;
  };
  const Case cases[] = {
      {"a link to a FIFO",
       [](const std::string& path, const std::string& root) {
         // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
         // program that followed the link could hang.
         ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
         fs::remove(path);
         fs::create_symlink(root + "/fifo", path);
       }},
      {"another picture",
       [](const std::string& path, const std::string& root) {
         testing_support::write_file(root + "/other.png", oru_test::png_of(8, 8, oru_test::BLUE, oru_test::BLUE));
         // The rename puts a different file under the listed name in one step. It is a valid
         // picture, so the refusal must come from its not being the file that was listed.
         fs::rename(root + "/other.png", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    sandbox.set_stdout_terminal(true);
    sandbox.set_env("TERM", "xterm-kitty");
    // Thumbnails of 40×50 cells of 10×20 pixels: the first picture, noise of
    // that size, goes out as about 1.6 MB that the terminal takes in only as
    // the test reads it, so the program cannot be past it before the test
    // has replaced the later one.
    sandbox.set_terminal_size(200, 100, 1000, 4000);
    const std::string dir = sandbox.gallery();
    fs::create_directories(dir);
    const std::string first = dir + "/oru-image-2000-0.png";
    const std::string later = dir + "/oru-image-1000-0.jpg";
    // 400×1000 pixels fill the 40×50 cells exactly. Noise hardly compresses: 400 × 1000 × 3 bytes
    // are 1.2 MB, and Base64 adds a third, which gives the 1.6 MB.
    testing_support::write_file(first, oru_test::noise_png(400, 1000));
    testing_support::write_file(later, oru_test::jpeg_of(16, 16, oru_test::RED, oru_test::RED));
    // Puts this file second in the listing, behind the noise picture, which keeps its current
    // time.
    fs::last_write_time(later, fs::file_time_type::clock::now() - std::chrono::seconds(100));
    // The moment the first picture is opened, the later one is replaced.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watching the directory reports each open of a file in it along with the file's name. It must
    // be in place before the program starts, or the open could be missed.
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
    bool replaced = false;
    const auto r = sandbox.run_watched(
        {"gallery", "--preview", "kitty"},
        [&](int, const std::string&) {
          alignas(inotify_event) char events[4096];
          for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
            for (char* at = events; at < events + n;) {
              const auto* event = reinterpret_cast<const inotify_event*>(at);
              // An event for the directory itself has no name and a len of 0. The `replaced` flag
              // keeps a second open of the first picture from repeating the swap, where mkfifo
              // would fail because the FIFO exists.
              if (!replaced && event->len > 0 && std::string_view(event->name) == "oru-image-2000-0.png") {
                replaced = true;
                c.replace(later, sandbox.root());
              }
              // Events vary in length: a fixed header, then `len` bytes that hold the name and its
              // padding. Stepping by the header alone would land inside a name.
              at += sizeof(inotify_event) + event->len;
            }
          }
        },
        watch);
    ::close(watch);
    // Tells a run in which the swap did not happen apart from one in which the program handled it
    // wrongly.
    ASSERT_TRUE(replaced);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, fmt::format("zelto-oru: preview: {}: it was replaced before it could be drawn\n", later));
    // The search starts at the later file's own location line, because the first picture's kitty
    // sequences stand before it and are expected.
    EXPECT_EQ(r.out.find("\x1b_G", r.out.find(later)), std::string::npos) << "the replaced file was drawn";
  }
}
