#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zelto_core/media/router.hpp>
#include <zelto_util/fd.hpp>

#include <testing/fake_gateway.hpp>

#include "harness.hpp"
#include "usage.hpp"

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
  const std::string media_usage = "media <new|edit|ask|routes> …  (e.g. zelto-oru media new \"a duck\" --kind image)\n";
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
  for (const auto& args :
       {std::vector<std::string>{"media", "routes"}, std::vector<std::string>{"media", "routes", "extra", "words"}}) {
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
  // A pipe whose reader is closed before the program starts: every write fails with EPIPE.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const zelto_util::Fd writer{ends[1]};
  testing_support::ProcessSpec spec;
  spec.argv = {"/bin/bash", "-c", fmt::format("\"$0\" --help >&{}; echo \"$?\" >&2", writer.get()), ORU_BINARY};
  spec.env = {{"HOME", s.home()}, {"PATH", "/usr/bin:/bin"}};
  const auto r = testing_support::run_process(spec);
  EXPECT_EQ(r.err, "1\n");
}

// Help for one command is its usage alone: nothing is read, sought, sent or
// saved, whatever else stands among the arguments.
TEST(Dispatch, EachCommandPrintsItsOwnUsage) {
  Sandbox s;
  testing_support::FakeGateway gateway;
  s.set_base_url(gateway.url());
  // No key in the environment: a credentials lookup would run this and leave a mark.
  s.set_secrets_script("touch \"$HOME/sought\"; exit 1");
  testing_support::write_file(s.root() + "/shot.png", "not really a png");
  struct Case {
    std::vector<std::string> args;
    const oru::CommandUsage& usage;
  };
  const Case cases[] = {
      {{"media", "new", "--help"}, oru::NEW_USAGE},
      {{"media", "new", "a duck", "--kind", "image", "-h"}, oru::NEW_USAGE},
      {{"image", "-h"}, oru::NEW_USAGE},
      {{"tts", "two", "words", "--bogus", "--help"}, oru::NEW_USAGE},
      {{"media", "edit", "--help"}, oru::EDIT_USAGE},
      {{"media", "edit", "shot.png", "x", "-h"}, oru::EDIT_USAGE},
      {{"media", "ask", "notes.md", "--help"}, oru::ASK_USAGE},
      {{"media", "routes", "-h"}, oru::ROUTES_USAGE},
      {{"chat", "--help"}, oru::CHAT_USAGE},
      {{"chat", "hi", "there", "-h"}, oru::CHAT_USAGE},
      {{"chat", "-m", "--", "--help"}, oru::CHAT_USAGE},  // that "--" is the model
      {{"gallery", "--json", "--help"}, oru::GALLERY_USAGE},
      {{"media", "--help"}, oru::MEDIA_USAGE},
      {{"media", "-h", "new"}, oru::MEDIA_USAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = s.run(c.args, testing_support::Stdin::Bytes, "piped prompt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, oru::render_usage(c.usage));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(gateway.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(s.home() + "/sought"));
  EXPECT_FALSE(std::filesystem::exists(s.gallery()));

  // The exact shape once, for one command.
  EXPECT_EQ(oru::render_usage(oru::ASK_USAGE),
            "Usage: zelto-oru media ask FILE \"question\" [--model M]\n"
            "       zelto-oru media ask - \"question\" [--model M] < text\n"
            "\n"
            "Asks a chat model a question about one UTF-8 text or code file and prints the answer.\n"
            "FILE - is piped standard input (a terminal is never read); a file named - is ./-.\n"
            "\n"
            "Options:\n"
            "  -m, --model M          the chat model (default: claude-sonnet-5)\n"
            "  --idempotency-key KEY  send KEY and the request's digest as its idempotency key, so that a job run "
            "again is not paid twice (1 to 200 printable ASCII characters, no spaces; default: a fresh key per call)\n"
            "  -h, --help             print this help and do nothing else\n"
            "\n"
            "Environment:\n"
            "  ORU_API_KEY        the gateway key (else KELTRAM_API_KEY, else 'secrets get ORU_API_KEY')\n"
            "  ORU_BASE_URL       the gateway (default: https://api.keltram.ai)\n"
            "  ORU_EXTRA_CA_FILE  a PEM file of root certificates trusted besides the built-in ones,\n"
            "                     e.g. the root of a network that inspects TLS\n"
            "  https_proxy        the proxy for https (also HTTPS_PROXY, all_proxy, ALL_PROXY), with\n"
            "                     credentials in its URL if it wants them: http://USER:PASSWORD@HOST:PORT\n"
            "  no_proxy           hosts reached without the proxy: names, domains, addresses, CIDR blocks\n"
            "\n"
            "Example:\n"
            "  zelto-oru media ask notes.md \"summarise the open questions\"\n"
            "\n"
            "More in the manual: man zelto-oru\n");
}

TEST(Dispatch, VersionIsTheProjectVersion) {
  Sandbox s;
  for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"-V"},
                           std::vector<std::string>{"--version", "extra"}}) {
    const RunResult r = s.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fmt::format("zelto-oru {}\n", ORU_VERSION));
    EXPECT_EQ(r.err, "");
  }
}

TEST(Dispatch, FailedWriteToStdoutIsARuntimeFailure) {
  Sandbox s;
  testing_support::ProcessSpec spec;
  spec.argv = {"/bin/bash", "-c", "exec \"$0\" --version >/dev/full", ORU_BINARY};
  spec.env = {{"HOME", s.home()}, {"PATH", "/usr/bin:/bin"}};
  const auto r = testing_support::run_process(spec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelto-oru: cannot write standard output: No space left on device (os error 28)\n");
}
