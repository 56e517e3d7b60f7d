#pragma once
// A command's failure and the result types every command returns.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace oru {

// A command's failure; it decides the exit status.
struct Fail {
  struct Usage {
    std::string message;
  };
  struct Runtime {
    std::string message;
  };
  // Reported already, by the module, which ended with `status`.
  struct Reported {
    int status;
  };
  std::variant<Usage, Runtime, Reported> value;

  // Empty for a reported failure.
  const std::string& message() const;
  // 2 for a usage failure, 1 for a runtime failure, the module's for a reported one.
  int exit_status() const;
  // The line written on standard error: the message, prefixed "zelto-oru: " for
  // runtime failures; empty for a reported one.
  std::string line() const;
};

template <class T>
using Result = tl::expected<T, Fail>;
using Outcome = tl::expected<void, Fail>;
using Args = std::vector<std::string>;

// Fail::Usage carrying `message`.
Fail usage(std::string_view message);
// Fail::Runtime carrying `message`.
Fail runtime(std::string message);

// The exit status of `outcome`, its failure line printed; a failed write to
// standard output fails a command that succeeded.
int finish(const Outcome& outcome);

}  // namespace oru
