// The words the program hands the module: whatever command `parse` makes of
// some words, the words `serialise` writes for it parse to the same command.
// Arguments are the input split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const auto nul = text.find('\0');
    words.emplace_back(text.substr(0, nul));
    text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
  }
  const auto command = oru::parse(words);
  if (!command) {
    if (command.error().exit_status() != 2 || command.error().message().empty()) {
      std::abort();
    }
    return 0;
  }
  const auto again = oru::parse(oru::serialise(*command));
  if (!again || *again != *command) {
    std::abort();
  }
  return 0;
}
