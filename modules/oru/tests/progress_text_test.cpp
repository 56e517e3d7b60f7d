#include <gtest/gtest.h>

#include "gallery_page.hpp"
#include "remote/progress.hpp"

namespace {

using std::chrono::milliseconds;

TEST(ProgressText, FrameTellsSubjectSecondsAndBytes) {
  struct Case {
    std::string_view subject;
    milliseconds elapsed;
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
    unsigned columns;
    std::string_view want;
  };
  constexpr std::uint64_t MIB = 1024 * 1024;
  const Case cases[] = {
      {"image", milliseconds(340), 0, {}, 0, "image: 0.3s elapsed"},
      {"edit", milliseconds(61'049), 1, {}, 0, "edit: 61.0s elapsed, 1 B received"},
      {"chat", milliseconds(1000), 1023, {}, 0, "chat: 1.0s elapsed, 1023 B received"},
      {"speech", milliseconds(1000), 1024, {}, 0, "speech: 1.0s elapsed, 1.0 KiB received"},
      {"music", milliseconds(1000), 3 * MIB / 2, {}, 0, "music: 1.0s elapsed, 1.5 MiB received"},
      {"video", milliseconds(1000), 5ULL << 40, {}, 0, "video: 1.0s elapsed, 5.0 TiB received"},
      {"image", milliseconds(0), 0, {}, 0, "image: 0.0s elapsed"},
      // A known length adds the total and the whole percents done, rounded down: 100% only at the end.
      {"image", milliseconds(3200), 7 * MIB / 5, 6 * MIB, 0, "image: 3.2s elapsed, 1.4 MiB of 6.0 MiB received (23%)"},
      {"chat", milliseconds(1000), 1, 92, 0, "chat: 1.0s elapsed, 1 B of 92 B received (1%)"},
      {"chat", milliseconds(1000), 91, 92, 0, "chat: 1.0s elapsed, 91 B of 92 B received (98%)"},
      {"chat", milliseconds(1000), 2047, 2048, 0, "chat: 1.0s elapsed, 2.0 KiB of 2.0 KiB received (99%)"},
      {"chat", milliseconds(1000), 2048, 2048, 0, "chat: 1.0s elapsed, 2.0 KiB of 2.0 KiB received (100%)"},
      // Nothing yet, or a length of nothing, looks as without a length.
      {"chat", milliseconds(1000), 0, 92, 0, "chat: 1.0s elapsed"},
      {"chat", milliseconds(1000), 5, 0, 0, "chat: 1.0s elapsed, 5 B received"},
      // More than announced never shows more than 100%.
      {"chat", milliseconds(1000), 93, 92, 0, "chat: 1.0s elapsed, 93 B of 92 B received (100%)"},
      // Never as wide as the terminal, so it cannot wrap onto a line one erase leaves behind.
      {"chat", milliseconds(1000), 0, {}, 10, "chat: 1.0"},
      {"chat", milliseconds(1000), 0, {}, 20, "chat: 1.0s elapsed"},
      {"chat", milliseconds(1000), 0, {}, 1, ""},
      {"chat", milliseconds(1000), 1, 92, 30, "chat: 1.0s elapsed, 1 B of 92"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(oru::progress::frame_text(c.subject, c.elapsed, c.bytes, c.total, c.columns), c.want);
  }
}

// One byte short of a MiB: the line while it arrives and the page that shows
// the saved file say the same size, never "1024.0 KiB".
TEST(ProgressText, SizeAgreesWithTheGalleryPageAtTheUnitBoundary) {
  constexpr std::uint64_t SIZE = 1'048'575;
  EXPECT_EQ(oru::progress::frame_text("image", milliseconds(1000), SIZE, {}, 0),
            "image: 1.0s elapsed, 1.0 MiB received");
  std::string page;
  oru::GalleryPage gallery(page, oru::PageFolder{"/g", true}, 1);
  gallery.card(oru::PageEntry{"a.png", SIZE, {}, "image", ""});
  EXPECT_NE(page.find("1.0 MiB · <time"), std::string::npos) << page;
}

}  // namespace
