/*
 * Tests how a file to be edited is matched to a backend by its extension and its sniffed content.
 * Small in-memory headers cover the decision itself, temporary files cover opening and reading,
 * and files made by installed tools check the result against real encoders. Error texts are mostly
 * compared whole, with the list of supported types taken from the router. Tests that need an
 * external tool are skipped when it is not found.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <testing/process.hpp>
#include <zelto_core/media/router.hpp>
#include <zelto_core/media/sniff.hpp>

namespace router = zelto_core::media::router;
namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The s suffix keeps the embedded zero bytes; built from a plain literal, the string would end
// after the 8-byte signature.
const std::string PNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
const std::string JPEG = "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s;
// The size byte 87 means 7 bytes of header content: 42 82 is the DocType id, 84 its size of 4,
// then "webm".
const std::string WEBM = "\x1A\x45\xDF\xA3\x87\x42\x82\x84webm\x18\x53\x80\x67"s;
// The box size 18 is 24 bytes: size, "ftyp", major brand, version and two compatible brands, 4
// bytes each. The literal is split because the f of "ftyp" is a hex digit and would otherwise be
// read as part of \x18.
const std::string ISOM_M4A =
    "\0\0\0\x18"
    "ftypisom\0\0\x02\0isommp41"s;
const std::string HEIC =
    "\0\0\0\x18"
    "ftypheic\0\0\0\0mif1heic"s;

// The span borrows the string's bytes, so the string has to outlive it.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string supported() { return router::supported_edit_types(); }

// As `media edit` routes a named file: opened once, then what was opened is routed.
tl::expected<router::EditRoute, router::RouteError> route_file(const fs::path& path) {
  auto file = router::open_edit_file(path);
  if (!file) {
    return tl::make_unexpected(std::move(file.error()));
  }
  // `file` stays in scope until routing returns, so what file->get() refers to is still held open
  // while it is read.
  return router::route_edit_file(file->get(), path);
}

// What the first 8192 bytes of the file sniff as.
std::optional<std::string_view> sniffed_head(const fs::path& path) {
  std::string head = testing_support::read_file(path.string());
  // The minimum matters for short files: resize(8192) alone would pad them with zeros and change
  // what is sniffed.
  head.resize(std::min<std::size_t>(head.size(), 8192));
  return zelto_core::media::sniff::sniff(std::as_bytes(std::span(head.data(), head.size())));
}

// Covers both outcomes, so an assertion can print it whether routing wrongly succeeded or wrongly
// failed.
std::string message_of(const tl::expected<router::EditRoute, router::RouteError>& got) {
  return got ? "routed to " + got->backend_name : router::to_string(got.error());
}

const router::EditRule* rule_for(std::string_view ext) {
  for (const router::EditRule& rule : router::EDIT_RULES) {
    // The comparison is exact, so `ext` needs the table's own spelling, without a dot.
    if (rule.ext == ext) {
      return &rule;
    }
  }
  return nullptr;
}

}  // namespace

TEST(RouteEdit, RoutesWhenExtensionAndContentAgree) {
  struct Case {
    std::string path;
    std::string head;
    router::Backend backend;
    std::string backend_name;
    std::string sniffed;
  };
  // The paths mix upper case, a dot in a directory name and backslash separators. The m4a and mkv
  // rows show that the extension chooses the backend while the content has to be one of its
  // accepted types: an m4a that sniffs as video/mp4 still goes to audio.fx.
  const Case cases[] = {
      {"shot.PNG", PNG, router::Backend::ImageEdit, "image.edit", "image/png"},
      {"dir.d/photo.Jpeg", JPEG, router::Backend::ImageEdit, "image.edit", "image/jpeg"},
      {"song.m4a", ISOM_M4A, router::Backend::AudioFx, "audio.fx", "video/mp4"},
      {"clip.mkv", WEBM, router::Backend::VideoPipeline, "video.pipeline", "video/webm"},
      {"photo.heic", HEIC, router::Backend::ImageEdit, "image.edit", "image/heif"},
      {"C:\\pics\\a.b.png", PNG, router::Backend::ImageEdit, "image.edit", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = router::route_edit(c.path, bytes_of(c.head));
    // An ASSERT is needed because the lines below dereference the result; a failure ends the test
    // and skips the remaining rows.
    ASSERT_TRUE(got) << message_of(got);
    EXPECT_EQ(got->backend, c.backend);
    EXPECT_EQ(got->backend_name, c.backend_name);
    EXPECT_EQ(zelto_core::media::sniff::sniff(bytes_of(c.head)), c.sniffed);
  }
}

TEST(RouteEdit, RefusesWithTheVariantsTextInCheckOrder) {
  struct Case {
    std::string path;
    std::string head;
    std::string message;
  };
  auto no_extension = [](std::string_view path) {
    return fmt::format(
        "'{}' has no file extension; media edit routes by extension + sniffed MIME (try renaming "
        "the file with its real extension). Supported types: {}",
        path, supported());
  };
  // The rows follow the order of the checks. A trailing dot, a leading dot and a dot in a
  // directory do not give an extension. For archive.tar.GZ the last part counts, in lower case.
  // The final rows have a known extension and fail on content, first by disagreeing with it and
  // then by sniffing as nothing.
  const Case cases[] = {
      {"photo.", PNG, no_extension("photo.")},
      {"dir/.png", PNG, no_extension("dir/.png")},
      {"folder.old/picture", PNG, no_extension("folder.old/picture")},
      {"pics\\picture", PNG, no_extension("pics\\picture")},
      {"README", "", no_extension("README")},
      // The extension is looked up before the content is sniffed.
      {"notes.txt", PNG, "unsupported media type '.txt'. Supported types: " + supported()},
      {"archive.tar.GZ", "\x1F\x8B\x08\0"s, "unsupported media type '.gz'. Supported types: " + supported()},
      {"x.PNG~", PNG, "unsupported media type '.png~'. Supported types: " + supported()},
      {"shot.png", JPEG,
       "extension/MIME disagreement: '.png' expects image/png but the file content sniffs as "
       "image/jpeg; refusing to guess (rename the file to match its content). Supported types: " +
           supported()},
      {"clip.MKV", PNG,
       "extension/MIME disagreement: '.mkv' expects video/x-matroska or video/webm but the file "
       "content sniffs as image/png; refusing to guess (rename the file to match its content). "
       "Supported types: " +
           supported()},
      {"a.png", "",
       "file content does not sniff as any known media type, so it cannot be verified against "
       "'.png' (expected image/png); refusing to guess. Supported types: " +
           supported()},
      {"song.ogg", "just some text\n",
       "file content does not sniff as any known media type, so it cannot be verified against "
       "'.ogg' (expected audio/ogg or audio/opus); refusing to guess. Supported types: " +
           supported()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = router::route_edit(c.path, bytes_of(c.head));
    ASSERT_FALSE(got);
    EXPECT_EQ(router::to_string(got.error()), c.message);
  }
}

TEST(RouteError, IoRendersItsText) {
  EXPECT_EQ(router::to_string({router::RouteError::Io{"a.png", "boom"}}), "cannot read 'a.png': boom");
}

TEST(RouteEditFile, ExaminesTheFileBeforeItsName) {
  TempDir dir;
  const fs::path root = dir.path();
  // The padding makes the file longer than its recognisable header, which must not disturb the
  // sniffing.
  write_file(root / "shot.PNG", PNG + std::string(100, 'x'));
  write_file(root / "README", "# readme\n");
  fs::create_directory(root / "pics.png");
  fs::create_symlink(root / "shot.PNG", root / "link.png");
  fs::create_symlink(root / "nowhere.png", root / "dangling.png");
  // Without this assertion a failed mkfifo would show up further down as a misleading "No such
  // file" message.
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0644), 0);

  auto io = [&](std::string_view name, std::string_view error) {
    return fmt::format("cannot read '{}': {}", (root / name).string(), error);
  };
  const std::string not_regular = "not a regular file (directories, FIFOs, sockets and devices cannot be media)";
  // The wording comes from strerror and the number is errno, here as on Linux: 2 for a missing
  // file and 20 where a plain file is used as a directory.
  const std::string missing = "No such file or directory (os error 2)";

  auto png = route_file(root / "shot.PNG");
  ASSERT_TRUE(png) << message_of(png);
  EXPECT_EQ(png->backend, router::Backend::ImageEdit);

  auto linked = route_file(root / "link.png");
  ASSERT_TRUE(linked) << message_of(linked);

  struct Case {
    std::string name;
    std::string message;
  };
  // README and GONE together fix the order of checks. Both lack an extension, but the missing GONE
  // must report the I/O error, while README exists and so gets as far as the extension error. The
  // dangling link reads as missing because links are followed.
  const Case cases[] = {
      {"README", fmt::format("'{}' has no file extension; media edit routes by extension + sniffed "
                             "MIME (try renaming the file with its real extension). Supported "
                             "types: {}",
                             (root / "README").string(), supported())},
      {"pics.png", io("pics.png", not_regular)},
      {"pipe.png", io("pipe.png", not_regular)},  // never opened, so never blocks
      {"gone.png", io("gone.png", missing)},
      {"dangling.png", io("dangling.png", missing)},
      {"GONE", io("GONE", missing)},
      {"shot.PNG/inner.png", io("shot.PNG/inner.png", "Not a directory (os error 20)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = route_file(root / c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(router::to_string(got.error()), c.message);
  }
}

TEST(RouteEditFile, ReportsAnUnreadableFile) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads any file";
  }
  TempDir dir;
  const fs::path file = fs::path(dir.path()) / "locked.png";
  // Mode 0000 takes read permission from the owner too. The file can still be deleted afterwards,
  // since that depends on the directory's permissions.
  write_file(file, PNG, 0000);
  auto got = route_file(file);
  ASSERT_FALSE(got);
  EXPECT_EQ(router::to_string(got.error()),
            fmt::format("cannot read '{}': Permission denied (os error 13)", file.string()));
}

TEST(RouteEditFile, ShowsAPathThatIsNotUtf8WithReplacementCharacters) {
  TempDir dir;
  // E9 announces a three-byte sequence, but the name ends there, so that one byte becomes a single
  // U+FFFD in the message. The name has no extension, which forces an error that shows the path.
  const fs::path file = fs::path(dir.path()) / "caf\xE9";
  write_file(file, PNG);
  auto got = route_file(file);
  ASSERT_FALSE(got);
  EXPECT_EQ(router::to_string(got.error()),
            fmt::format("'{}/caf\uFFFD' has no file extension; media edit routes by extension + sniffed MIME (try "
                        "renaming the file with its real extension). Supported types: {}",
                        dir.path(), supported()));
}

// A WebM header whose DocType ends at byte `doctype_end`, behind a Void element,
// in a file of `total` bytes: it sniffs only if the router saw that far.
std::string webm_with_doctype_ending_at(std::size_t doctype_end, std::size_t total) {
  const std::string doctype = "\x42\x82\x84webm"s;
  const std::size_t header_start = 4 + 8;  // magic, then an 8-byte size
  // What is left for the padding after the 12 bytes before the header content, the Void id, its
  // 8-byte size and the 7-byte DocType. For an end at 8192 that is 8192 - 7 - 12 - 1 - 8 = 8164.
  // An end below 28 would wrap around.
  const std::size_t void_size = doctype_end - doctype.size() - header_start - 1 - 8;
  std::string out = "\x1A\x45\xDF\xA3\x01"s;
  const std::uint64_t header_size = doctype_end - header_start;
  // The leading 01 says that seven value bytes follow, so the shifts run from 48 down to 0,
  // highest byte first. A header size of 8180 is written as 00 00 00 00 00 1F F4.
  for (int shift = 48; shift >= 0; shift -= 8) {
    out += static_cast<char>(header_size >> shift);
  }
  out += "\xEC\x01"s;  // Void with an 8-byte size
  for (int shift = 48; shift >= 0; shift -= 8) {
    out += static_cast<char>(void_size >> shift);
  }
  out += std::string(void_size, '\0') + doctype;
  // Zeros fill the file up to `total`, which must be at least `doctype_end`, or the DocType itself
  // would be cut off.
  out.resize(total, '\0');
  return out;
}

TEST(RouteEditFile, ReadsTheFirst8192BytesAndNoMore) {
  TempDir dir;
  const fs::path inside = fs::path(dir.path()) / "inside.webm";
  const fs::path beyond = fs::path(dir.path()) / "beyond.webm";
  // The two files differ by one byte in where "webm" ends. At 8192 the final m is the last byte
  // read; at 8193 it lies just outside. Both files are 1 MiB long, so the read limit, not the end
  // of the file, makes the difference.
  write_file(inside, webm_with_doctype_ending_at(8192, 1 << 20));
  write_file(beyond, webm_with_doctype_ending_at(8193, 1 << 20));

  auto seen = route_file(inside);
  ASSERT_TRUE(seen) << message_of(seen);
  EXPECT_EQ(sniffed_head(inside), "video/webm");

  auto unseen = route_file(beyond);
  ASSERT_FALSE(unseen);
  // The variant is checked because a read error would also leave the result empty and would prove
  // nothing about the limit.
  EXPECT_TRUE(std::holds_alternative<router::RouteError::Unsniffable>(unseen.error().value))
      << router::to_string(unseen.error());
}

namespace {

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // Without a colon, `colon` is npos and substr takes the whole rest. An empty entry before a
    // colon leaves just the name, which is looked up in the current directory.
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // text and the loop would not end.
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return std::nullopt;
}

testing_support::ProcessResult run_tool(const std::string& program, std::vector<std::string> args) {
  testing_support::ProcessSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // The tool is given just these two variables. HOME names a directory that should not exist,
  // which keeps a user's own settings from changing the files made.
  spec.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"HOME", "/nonexistent"}};
  return testing_support::run_process(spec);
}

// The program, if it is on PATH and its version text names `family`.
std::optional<std::string> tool(std::string_view name, std::string version_flag, std::string_view family) {
  auto program = find_on_path(name);
  if (!program) {
    return std::nullopt;
  }
  auto probe = run_tool(*program, {version_flag});
  // Both streams are searched, as the version text may be on either one. A different program that
  // happens to share the name fails this test and is treated as not installed.
  if (probe.status != 0 || (probe.out + probe.err).find(family) == std::string::npos) {
    return std::nullopt;
  }
  return program;
}

// One file to produce and check. The extension in `name` selects the routing rule, and `sniffed`
// is the exact type expected, which may be one of several that the rule accepts.
struct MadeFile {
  std::string name;
  std::vector<std::string> args;  // "{}" stands for the output path
  std::string sniffed;
};

// Makes each file with `program` and checks it routes as its extension's rule says.
void check_made_files(const std::string& program, const std::vector<MadeFile>& files) {
  TempDir dir;
  for (const MadeFile& made : files) {
    SCOPED_TRACE(made.name);
    const std::string out = dir.path() + "/" + made.name;
    std::vector<std::string> args = made.args;
    // This swaps whole arguments equal to "{}", not text inside a longer one, so a form such as
    // "avif:{}" would reach the tool unchanged.
    std::replace(args.begin(), args.end(), std::string("{}"), out);
    auto result = run_tool(program, args);
    // A failed ASSERT here leaves this helper, not the test that called it, so the remaining files
    // are skipped but the caller carries on.
    ASSERT_EQ(result.status, 0) << result.err;

    // The text after the last dot must be spelled as in the rule table, or the lookup below yields
    // null and the check stops.
    const std::string ext = made.name.substr(made.name.rfind('.') + 1);
    const router::EditRule* rule = rule_for(ext);
    ASSERT_NE(rule, nullptr);
    auto got = route_file(out);
    ASSERT_TRUE(got) << message_of(got);
    EXPECT_EQ(got->backend, rule->backend);
    EXPECT_EQ(sniffed_head(out), made.sniffed);
  }
}

}  // namespace

TEST(RouteEditFile, RoutesImagesMadeByImageMagick) {
  auto convert = tool("convert", "-version", "Version: ImageMagick");
  if (!convert) {
    GTEST_SKIP() << "ImageMagick's convert is not installed";
  }
  auto image = [](std::string name, std::string sniffed) {
    // The gradient is generated by ImageMagick itself, so no input file is needed, and the output
    // format follows from the extension.
    return MadeFile{name, {"-size", "32x24", "gradient:red-blue", "{}"}, sniffed};
  };
  check_made_files(*convert, {
                                 image("a.png", "image/png"),
                                 image("a.jpg", "image/jpeg"),
                                 image("a.jpeg", "image/jpeg"),
                                 image("a.gif", "image/gif"),
                                 image("a.webp", "image/webp"),
                                 image("a.bmp", "image/bmp"),
                                 image("a.tiff", "image/tiff"),
                                 image("a.tif", "image/tiff"),
                                 image("a.heic", "image/heif"),
                             });

  // An AVIF file named .heic is not taken for HEIF.
  TempDir dir;
  const std::string avif = dir.path() + "/avif.heic";
  // The "avif:" prefix sets the format regardless of the .heic name, giving a file whose content
  // and extension disagree.
  ASSERT_EQ(run_tool(*convert, {"-size", "32x24", "gradient:red-blue", "avif:" + avif}).status, 0);
  auto got = route_file(avif);
  ASSERT_FALSE(got);
  EXPECT_NE(router::to_string(got.error()).find("expects image/heif but the file content sniffs as image/avif"),
            std::string::npos)
      << router::to_string(got.error());
}

TEST(RouteEditFile, RoutesVideoAndAudioMadeByFfmpeg) {
  auto ffmpeg = tool("ffmpeg", "-version", "ffmpeg version");
  if (!ffmpeg) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  // -nostdin keeps ffmpeg from waiting for keys, and -y lets it overwrite without asking.
  const std::vector<std::string> quiet = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  auto video = [&](std::string name, std::vector<std::string> codec, std::string sniffed) {
    std::vector<std::string> args = quiet;
    // lavfi generates the picture, so no input file is needed: 0.4 seconds at 5 frames a second is
    // two frames. The codec options have to follow the input and precede the output name in order
    // to apply to the output.
    args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=0.4"});
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back("{}");
    return MadeFile{name, args, sniffed};
  };
  auto audio = [&](std::string name, std::vector<std::string> codec, std::string sniffed) {
    std::vector<std::string> args = quiet;
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.3"});
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back("{}");
    return MadeFile{name, args, sniffed};
  };
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
  // The rows aim at distinct headers. bare.mp3 has neither an ID3v2 tag nor a Xing frame, so it
  // has to be recognised by its audio frames. The rates 44100, 22050 and 11025 give MPEG-1, 2 and
  // 2.5 frames. The two ogg files share an extension but sniff as different types, and isom.m4a is
  // forced into the mp4 container, so it sniffs as video yet must follow the m4a rule.
  check_made_files(
      *ffmpeg, {
                   video("clip.mp4", h264, "video/mp4"),
                   video("clip.mov", h264, "video/quicktime"),
                   video("clip.m4v", h264, "video/x-m4v"),
                   video("clip.mkv", h264, "video/x-matroska"),
                   video("clip.webm", {"-c:v", "libvpx"}, "video/webm"),
                   video("clip.avi", {"-c:v", "mpeg4"}, "video/x-msvideo"),
                   audio("tagged.mp3", {"-c:a", "libmp3lame", "-ar", "44100"}, "audio/mpeg"),
                   audio("bare.mp3", {"-c:a", "libmp3lame", "-ar", "44100", "-id3v2_version", "0", "-write_xing", "0"},
                         "audio/mpeg"),
                   audio("mpeg2.mp3", {"-c:a", "libmp3lame", "-ar", "22050", "-id3v2_version", "0"}, "audio/mpeg"),
                   audio("mpeg25.mp3", {"-c:a", "libmp3lame", "-ar", "11025", "-id3v2_version", "0"}, "audio/mpeg"),
                   audio("song.wav", {"-c:a", "pcm_s16le"}, "audio/x-wav"),
                   audio("song.flac", {"-c:a", "flac"}, "audio/x-flac"),
                   audio("vorbis.ogg", {"-c:a", "libvorbis"}, "audio/ogg"),
                   audio("opus.ogg", {"-c:a", "libopus"}, "audio/opus"),
                   audio("song.m4a", {"-c:a", "aac"}, "audio/m4a"),
                   audio("isom.m4a", {"-c:a", "aac", "-f", "mp4"}, "video/mp4"),
                   audio("song.aac", {"-c:a", "aac"}, "audio/aac"),
               });
}

TEST(RouteEditFile, RoutesAudioMadeBySox) {
  auto sox = tool("sox", "--version", "SoX");
  if (!sox) {
    GTEST_SKIP() << "sox is not installed";
  }
  auto tone = [](std::string name, std::string sniffed) {
    // -n stands for no input file. The rate and channel options describe the output that follows
    // them, and synth comes after it because sox takes effects last. At 44100 Hz, 0.2 seconds is
    // 8820 samples.
    return MadeFile{name, {"-n", "-r", "44100", "-c", "1", "{}", "synth", "0.2", "sine", "440"}, sniffed};
  };
  check_made_files(*sox, {
                             tone("tone.wav", "audio/x-wav"),
                             tone("tone.flac", "audio/x-flac"),
                             tone("tone.ogg", "audio/ogg"),
                         });
}
