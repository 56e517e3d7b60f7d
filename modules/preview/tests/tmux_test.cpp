/*
 * Checks how picture sequences are wrapped so that tmux hands them to the terminal outside, and
 * how tmux is recognised from the environment. Short inputs have their envelopes spelled out; for
 * one at the size limit, tmux_unwrapped opens the envelope again and the contents are compared
 * with the input.
 */
#include "tmux.hpp"

#include <gtest/gtest.h>

#include "tmux_envelopes.hpp"

using oru::preview::inside_tmux;
using oru::preview::TMUX_MOST;
using oru::preview::tmux_passthrough;

TEST(PreviewTmux, EachSequenceGoesInAnEnvelopeOfItsOwnThenTheRowsThePictureTakes) {
  // The newline that ends the input gives way to as many as the picture has rows, 3 here.
  const std::string kitty = "\x1b_Ga=T,f=100,m=1;QUJD\x1b\\\x1b_Gm=0;REVG\x1b\\\n";
  EXPECT_EQ(tmux_passthrough(kitty, 3).value_or(""),
            "\x1bPtmux;\x1b\x1b_Ga=T,f=100,m=1;QUJD\x1b\x1b\\\x1b\\"
            "\x1bPtmux;\x1b\x1b_Gm=0;REVG\x1b\x1b\\\x1b\\"
            "\n\n\n");
  EXPECT_EQ(tmux_passthrough("\x1b]1337;File=inline=1:QUJD\a\n", 1).value_or(""),
            "\x1bPtmux;\x1b\x1b]1337;File=inline=1:QUJD\a\x1b\\\n");
}

TEST(PreviewTmux, ASequenceGoesWholeOrNotAtAll) {
  // tmux writes its own sequences between envelopes: a sixel picture cut in
  // two would reach the terminal broken.
  const auto sixel_of = [](std::size_t size) {
    std::string sixel = "\x1bP0;1;0q\"1;1;640;384#0;2;100;0;0";
    // Two bytes are kept for the closing ESC \, so the sequence is exactly size bytes long.
    sixel.resize(size - 2, '~');
    return sixel + "\x1b\\";
  };
  // The limit counts bytes before the ESCs are doubled: this one passes although its wrapped form
  // is longer.
  const std::string largest = sixel_of(TMUX_MOST);
  const auto wrapped = tmux_passthrough(largest + "\n", 12);
  ASSERT_TRUE(wrapped.has_value());
  std::string_view rest = *wrapped;
  EXPECT_EQ(oru_test::tmux_unwrapped(rest, TMUX_MOST), largest);
  EXPECT_EQ(rest, std::string(12, '\n'));

  EXPECT_EQ(tmux_passthrough(sixel_of(TMUX_MOST + 1) + "\n", 12).error(),
            "too large for tmux's passthrough: one sequence of 1000001 bytes, where tmux passes at most 1000000");
}

TEST(PreviewTmux, KnownFromTheEnvironment) {
  EXPECT_TRUE(inside_tmux(std::vector<std::string>{"TERM=screen", "TMUX=/tmp/tmux-1/default,1,0"}));
  EXPECT_TRUE(inside_tmux(std::vector<std::string>{"TERM=tmux-256color"}));
  EXPECT_FALSE(inside_tmux(std::vector<std::string>{"TERM=screen", "STY=1.pts-0.host"}));
  EXPECT_FALSE(inside_tmux(std::vector<std::string>{"TERM=xterm", "TMUX="}));
}
