/*
 * Checks the argument and input helpers by calling them directly, without starting the program.
 * Most tests compare a returned value or the text and exit status of an error. Those for standard
 * input swap descriptor 0 for a pipe or a terminal during the call and put it back afterwards.
 */
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "arguments.hpp"
#include "media_new.hpp"
#include "command.hpp"

namespace {

// Runs `fn` with standard input replaced by `fd`.
template <class Fn>
auto with_stdin(int fd, Fn fn) {
  // The copy keeps the original input open while descriptor 0 points elsewhere; without it there
  // would be nothing to restore for later tests.
  const int saved = dup(STDIN_FILENO);
  dup2(fd, STDIN_FILENO);
  auto result = fn();
  dup2(saved, STDIN_FILENO);
  close(saved);
  return result;
}

// Writes everything before anyone reads, so `bytes` must fit in the pipe's buffer or the write
// would block for good.
std::optional<std::string> read_piped(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  EXPECT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The reader sees the end of input only once the write end is closed.
  close(p[1]);
  auto got = with_stdin(p[0], [] { return oru::read_stdin(); });
  close(p[0]);
  return got;
}

}  // namespace

TEST(ParseI32, AcceptsOnlyOptionalSignAndDigitsInRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> want;
  };
  // Both limits of 32 bits are accepted and one step beyond each is refused. The last row is a
  // digit outside ASCII.
  const Case cases[] = {{"+7", 7},
                        {"-0", 0},
                        {"2147483647", INT32_MAX},
                        {"-2147483648", INT32_MIN},
                        {"007", 7},
                        {"", {}},
                        {"+", {}},
                        {"-", {}},
                        {" 7", {}},
                        {"7 ", {}},
                        {"7.0", {}},
                        {"2147483648", {}},
                        {"-2147483649", {}},
                        {"99999999999999999999", {}},
                        {"+-1", {}},
                        {"abc", {}},
                        {"٣", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = oru::parse_i32(c.text, "--count");
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().exit_status(), 2);
      EXPECT_EQ(got.error().message(), fmt::format("--count needs an integer, got '{}'", c.text));
    }
  }
}

TEST(Next, TakesTheFollowingArgumentVerbatimOrFails) {
  // Values that look like flags are taken as they are; each call moves the cursor on, so the third
  // finds nothing left.
  const std::vector<std::string> args{"--json", "-x"};
  oru::ArgCursor cursor(args);
  EXPECT_EQ(*oru::next(cursor, "--model"), "--json");
  EXPECT_EQ(*oru::next(cursor, "--model"), "-x");
  auto missing = oru::next(cursor, "--format");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().line(), "--format needs a value\n");
}

TEST(Fail, LinesAndStatuses) {
  // Usage errors stand alone, runtime errors carry the program's name.
  EXPECT_EQ(oru::usage("bad").line(), "bad\n");
  EXPECT_EQ(oru::usage("bad").exit_status(), 2);
  EXPECT_EQ(oru::runtime("broken").line(), "zelto-oru: broken\n");
  EXPECT_EQ(oru::runtime("broken").exit_status(), 1);
}

TEST(AliasKind, OnlyTtsChanges) {
  EXPECT_EQ(oru::alias_kind("tts"), "speech");
  EXPECT_EQ(oru::alias_kind("image"), "image");
  EXPECT_EQ(oru::alias_kind("TTS"), "TTS");
}

TEST(ReadStdin, PipedTextIsTrimmedAndBlankOrInvalidIsAbsent) {
  EXPECT_EQ(read_piped("  hello  \n"), std::optional<std::string>("hello"));
  // C2 A0 is a no-break space, so trimming covers more than ASCII blanks.
  EXPECT_EQ(read_piped("\xC2\xA0 two words\t"), std::optional<std::string>("two words"));
  EXPECT_EQ(read_piped(" \n\t "), std::nullopt);
  EXPECT_EQ(read_piped(""), std::nullopt);
  EXPECT_EQ(read_piped("ok\xFF"), std::nullopt);
}

TEST(ReadStdin, TerminalIsAbsentWithoutWaiting) {
  // The master stays open during the call, as closing it would hang up the terminal and end a
  // read.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Nothing is ever typed: a read would block forever.
  EXPECT_EQ(with_stdin(slave, [] { return oru::read_stdin(); }), std::nullopt);
  close(slave);
  close(master);
}
