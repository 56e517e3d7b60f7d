/*
 * Pins the exact text and order of the media routing table: 22 edit rows, one per file extension,
 * then five rows for new media. The tests read the table through its rendered listing, its entries
 * and its two summary strings, so adding, dropping or moving a route shifts the indexes and counts
 * expected here. The tests share no state.
 */
#include <gtest/gtest.h>

#include <zelto_core/media/router.hpp>

namespace router = zelto_core::media::router;

namespace {

// Empty pieces are kept: "a\nb" gives two lines, while "a\n" gives "a" and an empty one, so a
// final line feed would raise the line count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    // For the last piece end is npos, and substr clamps the huge length to the rest of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      return out;
    }
    start = end + 1;
  }
}

}  // namespace

TEST(RenderRoutes, ListsEveryEntryAlignedWithoutFinalLineFeed) {
  const std::string text = router::render_routes();
  // Fatal, because back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  const auto lines = lines_of(text);
  // Also fatal: the indexes below reach 26.
  ASSERT_EQ(lines.size(), 27u);
  // The second column is seven characters wide, so .png is followed by three spaces and .jpeg by
  // two.
  EXPECT_EQ(lines.front(), "edit .png   (image/png) -> image.edit");
  EXPECT_EQ(lines[2], "edit .jpeg  (image/jpeg) -> image.edit");
  EXPECT_EQ(lines[14], "edit .mkv   (video/x-matroska, video/webm) -> video.pipeline");
  EXPECT_EQ(lines[18], "edit .m4a   (audio/m4a, video/mp4) -> audio.fx");
  EXPECT_EQ(lines[22], "new  image  providers: xai|openai_gpt_image1|gemini_flash (default xai) -> image.generate");
  EXPECT_EQ(lines[24], "new  music  providers: eleven (default eleven) -> music.generate");
  EXPECT_EQ(lines[25], "new  speech providers: openai|xai|gemini (default openai) -> speech.generate");
  EXPECT_EQ(lines[26], "new  tts    providers: openai|xai|gemini (default openai) -> speech.generate");
}

TEST(Routes, AliasEntryCopiesItsKind) {
  const auto all = router::routes();
  ASSERT_EQ(all.size(), 27u);
  const auto& speech = all[25];
  const auto& tts = all[26];
  EXPECT_EQ(tts.key, "tts");
  EXPECT_EQ(tts.options, speech.options);
  EXPECT_EQ(tts.backend, speech.backend);
  EXPECT_EQ(tts.default_provider, std::optional<std::string>("openai"));
  EXPECT_EQ(tts.op, router::RouteOp::New);
  EXPECT_EQ(all[0].default_provider, std::nullopt);
  EXPECT_EQ(all[0].op, router::RouteOp::Edit);
}

// The alias is named apart from the four kinds, although it has a table row of its own.
TEST(SupportedTexts, FollowTableOrder) {
  EXPECT_EQ(router::supported_kinds(), "image|video|music|speech (alias: tts->speech)");
  EXPECT_EQ(router::supported_edit_types(),
            "images: .png .jpg .jpeg .gif .webp .bmp .tiff .tif .heic .heif | video: .mp4 .mov "
            ".m4v .webm .mkv .avi | audio: .mp3 .wav .m4a .flac .ogg .aac");
}

TEST(Backend, DisplayTexts) {
  using router::Backend;
  const std::pair<Backend, std::string_view> cases[] = {{Backend::ImageEdit, "image.edit"},
                                                        {Backend::VideoPipeline, "video.pipeline"},
                                                        {Backend::AudioFx, "audio.fx"},
                                                        {Backend::ImageGenerate, "image.generate"},
                                                        {Backend::VideoGenerate, "video.generate"},
                                                        {Backend::MusicGenerate, "music.generate"},
                                                        {Backend::SpeechGenerate, "speech.generate"}};
  for (const auto& [backend, text] : cases) {
    EXPECT_EQ(router::to_string(backend), text);
  }
}
