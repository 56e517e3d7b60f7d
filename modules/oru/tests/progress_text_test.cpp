#include <gtest/gtest.h>

#include "gateway/progress.hpp"

namespace {

using std::chrono::milliseconds;

TEST(ProgressText, FrameTellsSubjectSecondsAndBytes) {
  struct Case {
    std::string_view subject;
    milliseconds elapsed;
    std::uint64_t bytes;
    unsigned columns;
    std::string_view want;
  };
  const Case cases[] = {
      {"image", milliseconds(340), 0, 0, "image: 0.3s elapsed"},
      {"edit", milliseconds(61'049), 1, 0, "edit: 61.0s elapsed, 1 B received"},
      {"chat", milliseconds(1000), 1023, 0, "chat: 1.0s elapsed, 1023 B received"},
      {"speech", milliseconds(1000), 1024, 0, "speech: 1.0s elapsed, 1.0 KiB received"},
      {"music", milliseconds(1000), 3 * 1024 * 1024 / 2, 0, "music: 1.0s elapsed, 1.5 MiB received"},
      {"video", milliseconds(1000), 5ULL << 40, 0, "video: 1.0s elapsed, 5120.0 GiB received"},
      {"image", milliseconds(0), 0, 0, "image: 0.0s elapsed"},
      // Never as wide as the terminal, so it cannot wrap onto a line one erase leaves behind.
      {"chat", milliseconds(1000), 0, 10, "chat: 1.0"},
      {"chat", milliseconds(1000), 0, 20, "chat: 1.0s elapsed"},
      {"chat", milliseconds(1000), 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(oru::progress::frame_text(c.subject, c.elapsed, c.bytes, c.columns), c.want);
  }
}

}  // namespace
