#pragma once
// How a picture reaches the terminal, chosen from the environment alone:
// nothing is ever written to the terminal to ask it, since a terminal that
// does not answer would leave the program waiting or print the question.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oru::preview {

enum class Method { Kitty, Iterm, Sixel, Symbols };

// How many colours the symbols may use.
enum class Colours { Direct, Indexed256, Indexed16 };

// "kitty", "iterm", "sixel" or "symbols".
std::string_view method_name(Method method);

// The method for a terminal whose environment is `environment` ("NAME=value"
// entries): symbols inside tmux or screen (they pass few sequences on);
// kitty's graphics protocol in kitty and Ghostty; iTerm2's inline images in
// iTerm2 and WezTerm; sixel in Windows Terminal and wherever libchafa's
// terminal database knows sixel; symbols anywhere else.
Method choose_method(std::span<const std::string> environment);

// The colours that `environment` shows: direct with COLORTERM truecolor or
// 24bit; outside a multiplexer, with a TERM of xterm's, what the terminal's
// own variables say (VTE_VERSION, WT_SESSION, TERM_PROGRAM, XTERM_VERSION:
// 256 for xterm, which says only TERM=xterm); else 256 with a TERM that says
// so, else 16.
Colours choose_colours(std::span<const std::string> environment);

// The entries of `environment` as the null-ended array libchafa's terminal
// database reads; they point into `environment`, which it only reads.
std::vector<char*> environment_array(std::span<const std::string> environment);

// The value of `name` in `environment`; empty when it is not there.
std::string_view env_value(std::span<const std::string> environment, std::string_view name);

}  // namespace oru::preview
