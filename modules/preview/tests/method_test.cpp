/*
 * Pins down how the way of drawing and the number of colours are chosen from nothing but a list of
 * NAME=value strings. Each row of the two tables gives one environment and the choice it must lead
 * to, and together the rows fix which variable wins where several are set. Neither test depends on
 * the environment it is run in.
 */
#include "method.hpp"

#include <gtest/gtest.h>

#include <vector>

using oru::preview::choose_colours;
using oru::preview::choose_method;
using oru::preview::Colours;
using oru::preview::Method;

TEST(PreviewMethod, ChosenFromTheEnvironmentAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    Method method;
  };
  // The rows rank the signs: a multiplexer's TMUX, STY or TERM overrules those of the terminal
  // around it, and a terminal's own variable overrules a plain xterm-256color. A name must match
  // up to the equals sign, so KITTY_WINDOW_IDX does not pass for KITTY_WINDOW_ID, and an empty
  // value counts as not set.
  const Case cases[] = {
      {"kitty by TERM", {"TERM=xterm-kitty"}, Method::Kitty},
      {"kitty by its window", {"TERM=xterm-256color", "KITTY_WINDOW_ID=1"}, Method::Kitty},
      {"ghostty", {"TERM=xterm-ghostty"}, Method::Kitty},
      {"ghostty by program", {"TERM=xterm-256color", "TERM_PROGRAM=ghostty"}, Method::Kitty},
      {"iTerm2", {"TERM=xterm-256color", "TERM_PROGRAM=iTerm.app"}, Method::Iterm},
      {"iTerm2 over ssh", {"TERM=xterm-256color", "LC_TERMINAL=iTerm2"}, Method::Iterm},
      {"WezTerm", {"TERM=xterm-256color", "TERM_PROGRAM=WezTerm"}, Method::Iterm},
      {"Windows Terminal", {"TERM=xterm-256color", "WT_SESSION=4d1c"}, Method::Sixel},
      {"foot", {"TERM=foot"}, Method::Sixel},
      {"mlterm", {"TERM=mlterm"}, Method::Sixel},
      {"Konsole 22.04", {"TERM=xterm-256color", "KONSOLE_VERSION=220401"}, Method::Sixel},
      {"xterm", {"TERM=xterm-256color"}, Method::Symbols},
      {"VTE", {"TERM=xterm-256color", "VTE_VERSION=7006"}, Method::Symbols},
      {"linux console", {"TERM=linux"}, Method::Symbols},
      {"nothing known", {}, Method::Symbols},
      // A multiplexer passes graphics on only when told to, whatever runs outside it.
      {"tmux in kitty", {"TERM=tmux-256color", "TMUX=/tmp/tmux-1/default,1,0", "KITTY_WINDOW_ID=1"}, Method::Symbols},
      {"tmux in iTerm2", {"TERM=screen-256color", "TERM_PROGRAM=tmux", "LC_TERMINAL=iTerm2"}, Method::Symbols},
      {"screen in foot", {"TERM=screen.foot", "STY=123.pts-0.host"}, Method::Symbols},
      {"a name that only begins alike", {"TERM=xterm-256color", "KITTY_WINDOW_IDX=1"}, Method::Symbols},
      {"an empty value", {"TERM=xterm-256color", "KITTY_WINDOW_ID="}, Method::Symbols},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names are compared so that a failure prints them, where the bare enum would show as a
    // number.
    EXPECT_EQ(oru::preview::method_name(choose_method(c.environment)), oru::preview::method_name(c.method));
  }
}

TEST(PreviewMethod, ColoursAsTheEnvironmentShowsThem) {
  struct Case {
    std::vector<std::string> environment;
    Colours colours;
  };
  // With TERM alone, a 256color name gives 256 colours and the others here give 16. COLORTERM
  // raises that to direct colour as truecolor or 24bit, while yes changes nothing. VTE counts by
  // version: 3405 gives 256 colours, 7006 direct ones. Inherited signs such as WT_SESSION lift an
  // xterm TERM, but not linux or vt100, and not inside a multiplexer.
  const Case cases[] = {
      {{"TERM=xterm-256color", "COLORTERM=truecolor"}, Colours::Direct},
      {{"TERM=xterm", "COLORTERM=24bit"}, Colours::Direct},
      {{"TERM=tmux-256color"}, Colours::Indexed256},
      {{"TERM=xterm-256color", "COLORTERM=yes"}, Colours::Indexed256},
      {{"TERM=xterm"}, Colours::Indexed16},
      {{}, Colours::Indexed16},
      // Terminals that say more of themselves than TERM.
      {{"TERM=xterm", "XTERM_VERSION=XTerm(379)"}, Colours::Indexed256},
      {{"TERM=xterm", "XTERM_VERSION=XTerm(379)", "COLORTERM=truecolor"}, Colours::Direct},
      {{"TERM=xterm-256color", "VTE_VERSION=7006"}, Colours::Direct},
      {{"TERM=xterm", "VTE_VERSION=3405"}, Colours::Indexed256},
      {{"TERM=xterm-256color", "WT_SESSION=4d1c"}, Colours::Direct},
      {{"TERM=xterm-256color", "TERM_PROGRAM=iTerm.app"}, Colours::Direct},
      {{"TERM=xterm", "TERM_PROGRAM=WezTerm"}, Colours::Direct},
      {{"TERM=xterm", "TERM_PROGRAM=Apple_Terminal"}, Colours::Indexed256},
      {{"TERM=xterm", "TERM_PROGRAM=SomeTerm"}, Colours::Indexed16},
      // A TERM that is not xterm's is believed over what was inherited.
      {{"TERM=linux", "XTERM_VERSION=XTerm(379)"}, Colours::Indexed16},
      {{"TERM=vt100", "WT_SESSION=4d1c"}, Colours::Indexed16},
      // A multiplexer draws in what its own TERM says, whatever runs outside it.
      {{"TERM=screen", "TMUX=/tmp/tmux-1/default,1,0", "XTERM_VERSION=XTerm(379)"}, Colours::Indexed16},
      {{"TERM=xterm", "STY=123.pts-0.host", "VTE_VERSION=7006"}, Colours::Indexed16},
      {{"TERM=tmux-256color", "TERM_PROGRAM=tmux", "WT_SESSION=4d1c"}, Colours::Indexed256},
  };
  for (const Case& c : cases) {
    // These rows carry no name, so the environment itself, joined with spaces, tells which one
    // failed.
    std::string trace;
    for (const std::string& entry : c.environment) {
      trace += entry + ' ';
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(choose_colours(c.environment), c.colours);
  }
}
