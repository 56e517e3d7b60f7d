#pragma once
// The front end's failure type and the operations every command shares:
// argument cursors, integers, standard input, aliases, help and dispatch.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <keltram_sdk/async.hpp>
#include <tl/expected.hpp>

namespace oru {

namespace asio = boost::asio;

// A command's failure; it decides the exit status.
struct Fail {
  struct Usage {
    std::string message;
  };
  struct Runtime {
    std::string message;
  };
  // Reported already, by the gateway module, which ended with `status`.
  struct Reported {
    int status;
  };
  std::variant<Usage, Runtime, Reported> value;

  // Empty for a reported failure.
  const std::string& message() const;
  // 2 for a usage failure, 1 for a runtime failure.
  int exit_status() const;
  // The line written on standard error: the message, prefixed "zelto-oru: " for
  // runtime failures; empty for a reported one.
  std::string line() const;
};

template <class T>
using Result = tl::expected<T, Fail>;
using Outcome = tl::expected<void, Fail>;
using Args = std::vector<std::string>;

inline constexpr std::string_view DESCRIPTION = "AI content — media new/edit/ask, gallery, chat";

// Fail::Usage carrying `message`.
Fail usage(std::string_view message);
// Fail::Runtime carrying `message`.
Fail runtime(std::string message);

// Walks an argument list from left to right.
class ArgCursor {
 public:
  explicit ArgCursor(std::span<const std::string> args) : args_(args) {}
  bool done() const { return pos_ >= args_.size(); }
  // The current argument; advances past it. Only when !done().
  const std::string& take() { return args_[pos_++]; }

 private:
  std::span<const std::string> args_;
  std::size_t pos_ = 0;
};

// The next argument verbatim, even when it begins with "-"; "{flag} needs a value" when none is left.
Result<std::string> next(ArgCursor& cursor, std::string_view flag);

// An optional sign then ASCII digits within the 32-bit range; anything else
// fails with "{flag} needs an integer, got '{value}'".
Result<std::int32_t> parse_i32(std::string_view value, std::string_view flag);

// Piped standard input, trimmed of Unicode white space; absent for a terminal,
// a read error, invalid UTF-8 or nothing left after trimming.
std::optional<std::string> read_stdin();

// "speech" for "tts", the word itself otherwise.
std::string alias_kind(std::string_view word);

// The eleven lines of help, each ending in a line feed.
std::string help_text();

// Runs the command named by the first argument.
asio::awaitable<Outcome> run(Args args);

}  // namespace oru
