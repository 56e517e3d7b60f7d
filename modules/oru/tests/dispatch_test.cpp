#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zelto_core/media/router.hpp>

#include "harness.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;

namespace {

const std::string BAD_COMMAND =
    "unknown command '{}'. Try: zelto-oru media new|edit|ask|routes, zelto-oru chat \"…\", "
    "zelto-oru gallery. (search → zelto web; knowledge → zelto rag)\n";

}  // namespace

TEST(Dispatch, HelpAndDescribeIgnoreWhatFollows) {
  Sandbox s;
  const std::string describe = "AI content — media new/edit/ask, gallery, chat\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, oru_test::expected_help()},
      {{"help"}, oru_test::expected_help()},
      {{"-h"}, oru_test::expected_help()},
      {{"--help"}, oru_test::expected_help()},
      {{"help", "anything", "else"}, oru_test::expected_help()},
      {{"--describe"}, describe},
      {{"--describe", "extra"}, describe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = s.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Dispatch, UsageFailuresHaveNoPrefixAndExitTwo) {
  Sandbox s;
  const std::string media_usage =
      "media <new|edit|ask|routes> …  (e.g. zelto-oru media new \"a duck\" --kind image)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"HELP"}, fmt::format(fmt::runtime(BAD_COMMAND), "HELP")},
      {{"Chat", "hi"}, fmt::format(fmt::runtime(BAD_COMMAND), "Chat")},
      {{"--Help"}, fmt::format(fmt::runtime(BAD_COMMAND), "--Help")},
      {{""}, fmt::format(fmt::runtime(BAD_COMMAND), "")},
      {{"media"}, media_usage},
      {{"media", ""}, media_usage},
      {{"media", "", "routes"}, media_usage},
      {{"media", "foo"}, "unknown media action 'foo'. Expected: new, edit, ask, routes.\n"},
      {{"media", "Routes"}, "unknown media action 'Routes'. Expected: new, edit, ask, routes.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = s.run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Dispatch, MediaRoutesPrintsTheTableWithoutFinalLineFeedOrKey) {
  Sandbox s;  // no key, no secrets command
  for (const auto& args : {std::vector<std::string>{"media", "routes"},
                           std::vector<std::string>{"media", "routes", "extra", "words"}}) {
    const RunResult r = s.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, zelto_core::media::router::render_routes());
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 26);
    EXPECT_NE(r.out.back(), '\n');
  }
}

TEST(Dispatch, ArgumentThatIsNotUtf8IsAUsageFailureNamingItsPosition) {
  Sandbox s;
  const RunResult r = s.run({"chat", "ok", "bad\xFF"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "argument 3 is not valid UTF-8\n");
}

TEST(Dispatch, ClosedStdoutEndsQuietlyWithStatusOne) {
  Sandbox s;
  testing_support::ProcessSpec spec;
  // The reader of the pipe has exited before the program writes, so every write fails with EPIPE.
  spec.argv = {"/bin/bash", "-c", "(sleep 0.2; exec \"$0\" --help) | true; echo \"${PIPESTATUS[0]}\" >&2",
               ORU_BINARY};
  spec.env = {{"HOME", s.home()}, {"PATH", "/usr/bin:/bin"}};
  const auto r = testing_support::run_process(spec);
  EXPECT_EQ(r.err, "1\n");
}
