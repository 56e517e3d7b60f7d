/*
 * Exercises descriptor ownership and the whole-buffer read and write helpers on real pipes. Since
 * a pipe holds only a limited amount, the large transfers put the writer on its own thread while
 * the test reads, and join it before looking at results.
 */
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

// F_GETFD changes nothing and fails on a number that is not open, which makes it a harmless probe.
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
    // The duplicate gives `assigned` a descriptor of its own, so the move assignment below has
    // something to close.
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
    // Closing the write end is what lets the read loop see end of file; otherwise it would block
    // forever and never reach the join.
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

TEST(ReadToEnd, ReadsEverythingOrStopsOneBytePastTheLimit) {
  const std::string text(200'000, 'x');  // more than one read of a pipe
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  const auto piped = [&](std::size_t limit) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
      zelto_util::write_all(ends[1], text);
      ::close(ends[1]);
    });
    auto got = limit == 0 ? zelto_util::read_to_end(ends[0]) : zelto_util::read_to_end(ends[0], limit);
    ::close(ends[0]);  // a writer still blocked on a full pipe gets EPIPE
    // The thread uses `ends` and `text` by reference, so it must finish before this call returns
    // and `ends` goes away.
    writer.join();
    return got;
  };
  EXPECT_EQ(piped(0).value(), text);
  EXPECT_EQ(piped(text.size()).value(), text);
  // The extra byte, 1001 for a limit of 1000, lets a caller tell an input over the limit from one
  // that just fits.
  EXPECT_EQ(piped(1000).value(), text.substr(0, 1001));
  std::signal(SIGPIPE, old);

  EXPECT_EQ(zelto_util::read_to_end(-1).error(), EBADF);
}
