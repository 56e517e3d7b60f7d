// The argument grammars of media new, media edit, chat, media ask and gallery,
// the whole command line's `parse`, and parse_i32 against a plain reading of
// its rule. Arguments are the
// input split at NUL bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "command.hpp"
#include "command_args.hpp"
#include "media_edit.hpp"
#include "media_new.hpp"

namespace {

// [+-]?[0-9]+ within the 32-bit range.
std::optional<std::int32_t> plain_i32(std::string_view text) {
  // One optional sign is removed, so "+-5" fails at the second sign in the digit loop.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty argument and a lone sign.
  if (text.empty()) {
    return std::nullopt;
  }
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    // Tested after each digit, so value cannot overflow however long the input is. 2147483648
    // itself must pass, because with a minus sign it is the smallest 32-bit value.
    if (value > (1LL << 31)) {
      return std::nullopt;
    }
  }
  value = negative ? -value : value;
  // Refuses 2147483648 without a minus sign, which the loop let through.
  if (value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Aborts instead of returning an error, because the fuzzer records a crash as a finding.
void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    // "a\0\0b" gives "a", an empty argument and "b", while a final NUL adds no empty argument.
    // Without a NUL, substr takes the rest.
    const auto nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
  }

  for (const std::string& arg : args) {
    const auto parsed = oru::parse_i32(arg, "--count");
    const auto plain = plain_i32(arg);
    // Must come before the value comparison, which dereferences both results.
    check(parsed.has_value() == plain.has_value());
    check(parsed ? *parsed == *plain : parsed.error().exit_status() == 2);
    check(oru::alias_kind(arg) == (arg == "tts" ? "speech" : arg));
  }

  // The result stays in scope in the else branch, where a refusal must carry exit status 2 and a
  // message.
  if (const auto opts = oru::parse_new_opts(args)) {
    check(!opts->prompt || !opts->prompt->starts_with('-'));
  } else {
    check(opts.error().exit_status() == 2 && !opts.error().message().empty());
  }
  if (const auto opts = oru::parse_edit_opts(args)) {
    check(!opts->file || !opts->file->starts_with("--"));
  } else {
    check(opts.error().exit_status() == 2 && !opts.error().message().empty());
  }
  if (const auto chat = oru::parse_chat_args(args)) {
    // A prompt that begins with "-" can only have come after "--".
    const bool dashes = std::find(args.begin(), args.end(), "--") != args.end();
    check(!chat->prompt || chat->prompt->empty() || chat->prompt->front() != '-' || dashes);
    // With no arguments at all, success requires a model that is already filled in.
    check(!chat->model.empty() || !args.empty());
  } else {
    check(chat.error().exit_status() == 2 && !chat.error().message().empty());
  }
  if (const auto ask = oru::parse_ask_args(args)) {
    // A model flag must not be taken for the file.
    check(args.size() >= 2 && ask->file != "--model" && ask->file != "-m");
  } else {
    check(ask.error().exit_status() == 2 && !ask.error().message().empty());
  }
  if (const auto gallery = oru::parse_gallery_args(args); !gallery) {
    check(gallery.error().exit_status() == 2);
  }
  // The same arguments also go through the parser for the whole command line.
  if (const auto command = oru::parse(args); !command) {
    check(command.error().exit_status() == 2 && !command.error().message().empty());
  }
  return 0;
}
