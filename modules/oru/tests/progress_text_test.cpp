#include <gtest/gtest.h>

#include "gateway/progress.hpp"

namespace {

using std::chrono::milliseconds;

TEST(ProgressText, FrameTellsSubjectSecondsAndBytes) {
  struct Case {
    std::string_view path;
    milliseconds elapsed;
    std::uint64_t bytes;
    unsigned columns;
    std::string_view want;
  };
  const Case cases[] = {
      {"/oru/v1/images/generate", milliseconds(340), 0, 0, "image: 0.3s elapsed"},
      {"/oru/v1/images/edit", milliseconds(61'049), 1, 0, "edit: 61.0s elapsed, 1 B received"},
      {"/oru/v1/chat", milliseconds(1000), 1023, 0, "chat: 1.0s elapsed, 1023 B received"},
      {"/oru/v1/audio/tts", milliseconds(1000), 1024, 0, "speech: 1.0s elapsed, 1.0 KiB received"},
      {"/oru/v1/audio/music", milliseconds(1000), 3 * 1024 * 1024 / 2, 0, "music: 1.0s elapsed, 1.5 MiB received"},
      {"/oru/v1/video/generate", milliseconds(1000), 5ULL << 40, 0, "video: 1.0s elapsed, 5120.0 GiB received"},
      {"/oru/v1/other", milliseconds(0), 0, 0, "/oru/v1/other: 0.0s elapsed"},
      // Never as wide as the terminal, so it cannot wrap onto a line one erase leaves behind.
      {"/oru/v1/chat", milliseconds(1000), 0, 10, "chat: 1.0"},
      {"/oru/v1/chat", milliseconds(1000), 0, 20, "chat: 1.0s elapsed"},
      {"/oru/v1/chat", milliseconds(1000), 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(oru::progress::frame_text(oru::progress::subject(c.path), c.elapsed, c.bytes, c.columns), c.want);
  }
}

}  // namespace
