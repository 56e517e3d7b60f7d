#include "tmux.hpp"

#include <gtest/gtest.h>

#include "tmux_envelopes.hpp"

using oru::preview::inside_tmux;
using oru::preview::TMUX_ENVELOPE;
using oru::preview::tmux_passthrough;

TEST(PreviewTmux, EachSequenceGoesInAnEnvelopeOfItsOwnThenTheRowsThePictureTakes) {
  const std::string kitty = "\x1b_Ga=T,f=100,m=1;QUJD\x1b\\\x1b_Gm=0;REVG\x1b\\\n";
  EXPECT_EQ(tmux_passthrough(kitty, 3),
            "\x1bPtmux;\x1b\x1b_Ga=T,f=100,m=1;QUJD\x1b\x1b\\\x1b\\"
            "\x1bPtmux;\x1b\x1b_Gm=0;REVG\x1b\x1b\\\x1b\\"
            "\n\n\n");
  EXPECT_EQ(tmux_passthrough("\x1b]1337;File=inline=1:QUJD\a\n", 1),
            "\x1bPtmux;\x1b\x1b]1337;File=inline=1:QUJD\a\x1b\\\n");
}

TEST(PreviewTmux, ALongSequenceIsCutIntoEnvelopesThatJoinToIt) {
  // A sixel picture larger than tmux takes in one sequence.
  std::string sixel = "\x1bP0;1;0q\"1;1;640;384#0;2;100;0;0";
  for (std::size_t i = 0; sixel.size() < 2 * TMUX_ENVELOPE + 1000; ++i) {
    sixel += "#0!640~-";
  }
  sixel += "\x1b\\";
  const std::string wrapped = tmux_passthrough(sixel + "\n", 12);
  std::string_view rest = wrapped;
  EXPECT_EQ(oru_test::tmux_unwrapped(rest, TMUX_ENVELOPE), sixel);
  EXPECT_EQ(rest, std::string(12, '\n'));
  std::size_t envelopes = 0;
  for (std::size_t at = wrapped.find("\x1bPtmux;"); at != std::string::npos; at = wrapped.find("\x1bPtmux;", at + 1)) {
    ++envelopes;
  }
  EXPECT_EQ(envelopes, 3u);
}

TEST(PreviewTmux, KnownFromTheEnvironment) {
  EXPECT_TRUE(inside_tmux(std::vector<std::string>{"TERM=screen", "TMUX=/tmp/tmux-1/default,1,0"}));
  EXPECT_TRUE(inside_tmux(std::vector<std::string>{"TERM=tmux-256color"}));
  EXPECT_FALSE(inside_tmux(std::vector<std::string>{"TERM=screen", "STY=1.pts-0.host"}));
  EXPECT_FALSE(inside_tmux(std::vector<std::string>{"TERM=xterm", "TMUX="}));
}
