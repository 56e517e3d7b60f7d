/*
 * Tests the argument parsers directly, without starting the program or a gateway. The first three
 * tests feed argument lists to the `media new` parser and look at the resulting options, or at the
 * error's message and exit status. The last two hold the usage tables against the code they
 * describe: flags named there are passed to the matching parser, and the default model text is
 * rebuilt from the kinds table. A flag or model changed in one place but not in the other
 * therefore fails here.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>

#include "command_args.hpp"
#include "media_edit.hpp"
#include "media_new.hpp"
#include "usage.hpp"

namespace {

// Holds a `{}` for the offending argument. The pointer is not a compile-time constant, so the rows
// below wrap it in fmt::runtime before formatting.
const char* const UNKNOWN =
    "unknown flag '{}'. media new accepts --kind, --model, --voice, --aspect, --size, --quality, --format, "
    "--background/--transparent, --style, --duration, --count, --out, --out-dir, --json, --preview, "
    "--idempotency-key";
const char* const SECOND = "media new takes a single quoted prompt; did you forget quotes?";

// Takes the list by value so that the tests can pass a braced list, including an empty one.
oru::Result<oru::NewOpts> parse(std::vector<std::string> args) { return oru::parse_new_opts(args); }

}  // namespace

TEST(ParseNewOpts, EveryFlagAndShortForm) {
  // Numbers may carry a sign: "+8" is read as 8 and "-2" stays negative, as the parser sets no
  // lower limit of zero. The last value, "-f.png", starts like the short flag -f but belongs to
  // -o.
  auto opts = parse({"a duck", "-k",         "image", "-m",      "m1", "--voice", "v",    "--aspect", "16:9",
                     "--size", "2x2",        "-q",    "high",    "-f", "webp",    "--bg", "white",    "--style",
                     "vivid",  "--duration", "+8",    "--count", "-2", "--json",  "-o",   "-f.png"});
  ASSERT_TRUE(opts) << opts.error().message();
  EXPECT_EQ(opts->prompt, "a duck");
  EXPECT_EQ(opts->kind, "image");
  EXPECT_EQ(opts->model, "m1");
  EXPECT_EQ(opts->voice, "v");
  EXPECT_EQ(opts->aspect, "16:9");
  EXPECT_EQ(opts->size, "2x2");
  EXPECT_EQ(opts->quality, "high");
  EXPECT_EQ(opts->format, "webp");
  EXPECT_EQ(opts->background, "white");
  EXPECT_EQ(opts->style, "vivid");
  EXPECT_EQ(opts->duration, 8);
  EXPECT_EQ(opts->count, -2);
  EXPECT_TRUE(opts->json);
  EXPECT_EQ(opts->out, "-f.png");

  // The prompt "x" stands between flags here, so its position among them is free.
  auto longs = parse({"--kind", "video", "--model", "m", "--quality", "q", "--format", "f", "--background", "b", "x",
                      "--out", "o", "--out-dir", "d"});
  ASSERT_TRUE(longs);
  EXPECT_EQ(longs->kind, "video");
  EXPECT_EQ(longs->format, "f");
  EXPECT_EQ(longs->background, "b");
  EXPECT_EQ(longs->out, "o");
  EXPECT_EQ(longs->out_dir, "d");
}

TEST(ParseNewOpts, ValuesAreVerbatimAndLaterOnesWin) {
  // --model takes the next argument whatever it is, so "--json" becomes the model's name and the
  // json option stays off. --kind is given three times and ends as the empty string, the last
  // value.
  auto opts = parse({"x", "--model", "--json", "-k", "image", "-k", "video", "--kind", "", "--format", "-5"});
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->model, "--json");
  EXPECT_FALSE(opts->json);
  EXPECT_EQ(opts->kind, "");
  EXPECT_EQ(opts->format, "-5");

  // --transparent and --background replace each other in order.
  EXPECT_EQ(parse({"x", "--transparent", "--background", "white"})->background, "white");
  EXPECT_EQ(parse({"x", "--bg", "white", "--transparent"})->background, "transparent");
  // --preview alone may also be written with its value joined.
  EXPECT_EQ(parse({"x", "--preview=kitty"})->preview, "kitty");
  // The joined form accepts a value with a leading dash, and the flag may come before the prompt.
  EXPECT_EQ(parse({"--preview=-x", "x"})->preview, "-x");
  // An empty prompt is still a prompt; the next line shows that a missing one is nullopt. Callers
  // can tell the two apart.
  EXPECT_EQ(parse({""})->prompt, "");
  EXPECT_EQ(parse({})->prompt, std::nullopt);
}

TEST(ParseNewOpts, FailuresNameTheEarliestOffendingArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Arguments are judged from left to right and the first bad one decides. In "a duck --bogus" the
  // second word fails before the flag is reached; in "a --count x b" the bad number fails before
  // the extra word. 2147483648 is one more than a 32-bit int can hold. Messages use the long name
  // even if the short flag was typed, and "-kimage" is not split into flag and value.
  const Case cases[] = {
      {{"x", "-f"}, "--format needs a value"},
      {{"x", "-k"}, "--kind needs a value"},
      {{"x", "-m"}, "--model needs a value"},
      {{"x", "-q"}, "--quality needs a value"},
      {{"x", "--bg"}, "--background needs a value"},
      {{"x", "--voice"}, "--voice needs a value"},
      {{"x", "--style"}, "--style needs a value"},
      {{"x", "--count"}, "--count needs a value"},
      {{"x", "--count", "abc"}, "--count needs an integer, got 'abc'"},
      {{"x", "--count", "2147483648"}, "--count needs an integer, got '2147483648'"},
      {{"x", "--duration", ""}, "--duration needs an integer, got ''"},
      {{"x", "--duration", "1.5"}, "--duration needs an integer, got '1.5'"},
      {{"x", "-5"}, fmt::format(fmt::runtime(UNKNOWN), "-5")},
      {{"x", "--kind=image"}, fmt::format(fmt::runtime(UNKNOWN), "--kind=image")},
      {{"x", "--preview="}, "--preview needs a value"},
      {{"x", "--previews=kitty"}, fmt::format(fmt::runtime(UNKNOWN), "--previews=kitty")},
      {{"x", "-"}, fmt::format(fmt::runtime(UNKNOWN), "-")},
      {{"x", "--"}, fmt::format(fmt::runtime(UNKNOWN), "--")},
      {{"x", "-kimage"}, fmt::format(fmt::runtime(UNKNOWN), "-kimage")},
      {{"x", "--Kind", "image"}, fmt::format(fmt::runtime(UNKNOWN), "--Kind")},
      {{"--bogus", "a", "b"}, fmt::format(fmt::runtime(UNKNOWN), "--bogus")},
      {{"a", "duck", "--bogus"}, SECOND},
      {{"a", "", "--kind", "image"}, SECOND},
      {{"a", "--count", "x", "b"}, "--count needs an integer, got 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto opts = parse(c.args);
    // The error can be read only if parsing failed, so a row that parses ends the test here.
    ASSERT_FALSE(opts);
    EXPECT_EQ(opts.error().exit_status(), 2);
    EXPECT_EQ(opts.error().message(), c.message);
  }
}

// The usage that --help prints names exactly the flags the parsers take.
TEST(Usage, EveryFlagItNamesIsAccepted) {
  // Pairs a usage table with its parser and the positionals that parser needs, so that a refusal
  // can be blamed on the flag.
  struct Case {
    const oru::CommandUsage& usage;
    std::vector<std::string> positionals;
    std::function<bool(const std::vector<std::string>&)> accepts;
  };
  const Case cases[] = {
      {oru::NEW_USAGE, {"x"}, [](const auto& a) { return oru::parse_new_opts(a).has_value(); }},
      {oru::EDIT_USAGE, {"f.png", "x"}, [](const auto& a) { return oru::parse_edit_opts(a).has_value(); }},
      {oru::ASK_USAGE, {"f.md", "x"}, [](const auto& a) { return oru::parse_ask_args(a).has_value(); }},
      {oru::CHAT_USAGE, {}, [](const auto& a) { return oru::parse_chat_args(a).has_value(); }},
      {oru::GALLERY_USAGE, {}, [](const auto& a) { return oru::parse_gallery_args(a).has_value(); }},
  };
  for (const Case& c : cases) {
    for (const oru::Option& option : c.usage.options) {
      // An option may lack some of its three spellings; those are empty and get skipped below.
      for (const std::string_view spelling : {option.flag, option.short_flag, option.other_flag}) {
        const std::string flag(spelling);
        if (flag.empty() || flag == "-h" || flag == "--help") {
          continue;  // answered before any parser runs
        }
        SCOPED_TRACE(flag);
        std::vector<std::string> args = c.positionals;
        args.push_back(flag);
        // "7" serves as a number and as free text alike, so one value suits flags of both types.
        if (!option.value.empty()) {
          args.push_back(option.flag == "--kind" ? "image" : "7");  // gallery knows its kinds
        }
        if (c.positionals.empty()) {
          args.push_back("x");  // chat's prompt, after the flag so that "--" is tried too
        }
        EXPECT_TRUE(c.accepts(args)) << fmt::format("{}", fmt::join(args, " "));
      }
    }
  }
}

// The option tables and the kinds table tell the same defaults.
TEST(Usage, TheModelDefaultOfMediaNewNamesEachKindsModel) {
  std::vector<std::string_view> models;
  for (const oru::MediaKind& kind : oru::media_kinds()) {
    models.push_back(kind.default_model);
  }
  // Stops before models[3] is read from a shorter list. A fifth kind also fails here, as a
  // reminder that the text below names four.
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(oru::NEW_MODEL.default_value,
            fmt::format("{}, {}, {} or {}, by kind", models[0], models[1], models[2], models[3]));
}
