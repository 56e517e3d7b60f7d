#include "method.hpp"

#include <chafa.h>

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
  // A multiplexer sits between us and the terminal, and passes graphics on
  // only when configured to; its TERM_PROGRAM may still name the outer one.
  if (has(environment, "TMUX") || has(environment, "STY") || term.starts_with("screen") || term.starts_with("tmux") ||
      program == "tmux") {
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
  if (env_value(environment, "TERM").find("256") != std::string_view::npos) {
    return Colours::Indexed256;
  }
  return Colours::Indexed16;
}

}  // namespace oru::preview
