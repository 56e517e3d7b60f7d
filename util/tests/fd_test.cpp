#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <utility>

#include <zelto_util/fd.hpp>

using zelto_util::Fd;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(Fd, ClosesOnceWhateverOwnsItLast) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    Fd writer{ends[1]};
    Fd moved = std::move(writer);
    EXPECT_FALSE(writer);
    EXPECT_EQ(moved.get(), ends[1]);
    Fd assigned{::dup(ends[0])};
    const int replaced = assigned.get();
    assigned = std::move(moved);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_TRUE(is_open(ends[1]));
  }
  EXPECT_FALSE(is_open(ends[1]));
  Fd reader{ends[0]};
  const int kept = reader.release();
  EXPECT_FALSE(reader);
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(WriteAll, WritesPastAFullPipeAndReportsTheFailedWrite) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd reader{ends[0]};
  Fd writer{ends[1]};
  // More than a pipe holds, so the write is partial until the reader drains it.
  const std::string data(1 << 20, 'x');
  int written = -1;
  std::thread write([&] {
    written = zelto_util::write_all(writer.get(), data);
    writer.reset();
  });
  std::string got;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  write.join();
  EXPECT_EQ(written, 0);
  EXPECT_EQ(got, data);

  // A reader already gone: EPIPE, never a signal death.
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  Fd orphan{ends[1]};
  EXPECT_EQ(zelto_util::write_all(orphan.get(), "x"), EPIPE);
  std::signal(SIGPIPE, old);
}
