#include "method.hpp"

#include <chafa.h>

#include <charconv>
#include <optional>
#include <vector>

namespace oru::preview {

namespace {

bool has(std::span<const std::string> environment, std::string_view name) {
  return !env_value(environment, name).empty();
}

// What libchafa's terminal database says of the terminal the environment names.
bool database_knows_sixel(std::span<const std::string> environment) {
  std::vector<char*> envp = environment_array(environment);
  ChafaTermInfo* info = chafa_term_db_detect(chafa_term_db_get_default(), envp.data());
  const bool sixel = chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_BEGIN_SIXELS) != FALSE;
  chafa_term_info_unref(info);
  return sixel;
}

// A multiplexer sits between us and the terminal; the variables of the
// terminal it runs in (TERM_PROGRAM, XTERM_VERSION…) may still be there.
bool behind_multiplexer(std::span<const std::string> environment) {
  const std::string_view term = env_value(environment, "TERM");
  return has(environment, "TMUX") || has(environment, "STY") || term.starts_with("screen") ||
         term.starts_with("tmux") || env_value(environment, "TERM_PROGRAM") == "tmux";
}

// The colours of a terminal that says more of itself than TERM does; none
// when it does not. Each of these presents itself as xterm (TERM=xterm, or
// xterm-256color), and a TERM that says otherwise is believed.
std::optional<Colours> terminal_colours(std::span<const std::string> environment) {
  if (behind_multiplexer(environment) || !env_value(environment, "TERM").starts_with("xterm")) {
    return std::nullopt;
  }
  // VTE (GNOME Terminal, Tilix…) draws direct colours since 0.36.
  const std::string_view vte = env_value(environment, "VTE_VERSION");
  if (!vte.empty()) {
    unsigned version = 0;
    std::from_chars(vte.data(), vte.data() + vte.size(), version);
    return version >= 3600 ? Colours::Direct : Colours::Indexed256;
  }
  if (has(environment, "WT_SESSION")) {
    return Colours::Direct;
  }
  const std::string_view program = env_value(environment, "TERM_PROGRAM");
  if (program == "iTerm.app" || program == "WezTerm" || program == "vscode" || program == "ghostty") {
    return Colours::Direct;
  }
  if (program == "Apple_Terminal") {
    return Colours::Indexed256;
  }
  // Debian's xterm says TERM=xterm and shows 256 colours.
  if (has(environment, "XTERM_VERSION")) {
    return Colours::Indexed256;
  }
  return std::nullopt;
}

}  // namespace

std::vector<char*> environment_array(std::span<const std::string> environment) {
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  return envp;
}

std::string_view env_value(std::span<const std::string> environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return {};
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Kitty:
      return "kitty";
    case Method::Iterm:
      return "iterm";
    case Method::Sixel:
      return "sixel";
    case Method::Symbols:
      return "symbols";
  }
  return "?";
}

Method choose_method(std::span<const std::string> environment) {
  const std::string_view term = env_value(environment, "TERM");
  const std::string_view program = env_value(environment, "TERM_PROGRAM");
  // A multiplexer passes graphics on only when configured to.
  if (behind_multiplexer(environment)) {
    return Method::Symbols;
  }
  if (term == "xterm-kitty" || has(environment, "KITTY_WINDOW_ID") || term == "xterm-ghostty" || program == "ghostty") {
    return Method::Kitty;
  }
  if (program == "iTerm.app" || env_value(environment, "LC_TERMINAL") == "iTerm2" || program == "WezTerm") {
    return Method::Iterm;
  }
  if (has(environment, "WT_SESSION") || database_knows_sixel(environment)) {
    return Method::Sixel;
  }
  return Method::Symbols;
}

Colours choose_colours(std::span<const std::string> environment) {
  const std::string_view colourterm = env_value(environment, "COLORTERM");
  if (colourterm == "truecolor" || colourterm == "24bit") {
    return Colours::Direct;
  }
  if (const auto colours = terminal_colours(environment)) {
    return *colours;
  }
  if (env_value(environment, "TERM").find("256") != std::string_view::npos) {
    return Colours::Indexed256;
  }
  return Colours::Indexed16;
}

}  // namespace oru::preview
