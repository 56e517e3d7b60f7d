#pragma once
// A command that talks to the gateway, its arguments checked. The program
// checks them before it loads anything, so a usage failure or a help text
// stays a local command; all that follows (files, credentials, the request,
// saving) is performed where the HTTP and JSON libraries are linked: the
// gateway module (gateway/).
#include <string>
#include <string_view>
#include <variant>

#include "cli.hpp"
#include "command_args.hpp"
#include "media_edit.hpp"
#include "media_new.hpp"

namespace oru {

struct GatewayCall {
  // The command line the gateway module is given (its words first), which
  // checks to the same call again. Chat's prompt from standard input is in it.
  Args command_line;
  std::variant<ChatArgs, AskArgs, NewOpts, EditOpts> checked;
};

// The command line of a checked media command: "media", `action`, then its arguments.
inline Args media_command_line(std::string_view action, const Args& args) {
  Args line{"media", std::string(action)};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// Performs a checked call. Callers name the call before awaiting this: g++ 12
// can destroy a braced temporary twice across co_await. The program's definition hands the command line to
// the gateway module (gateway_module.cpp); the module and the tests link the
// one that performs it in this process (gateway/perform.cpp).
asio::awaitable<Outcome> perform(GatewayCall call);

}  // namespace oru
