// `chat` and `media ask`: one chat request, its answer's text printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <keltram_sdk/chat.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/system_error.hpp>
#include <zelto_util/terminal_text.hpp>
#include <zelto_util/utf8.hpp>

#include "command_args.hpp"
#include "remote/access.hpp"
#include "remote/sends.hpp"
#include "output.hpp"

namespace oru {

namespace {

// Bytes escaped per write on a terminal: the escaped copy stays small
// however long the answer is.
constexpr std::size_t TERMINAL_PIECE = std::size_t{64} << 10;

// The answer's text, written from where it lies in the answer (never joined
// or copied whole). On a terminal its control characters are escaped, line
// feeds kept, so a model cannot drive the terminal; a pipe or a file gets the
// bytes exactly as they came.
void print_answer(const keltram_sdk::ChatResponse& answer) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::string escaped;
  for (const keltram_sdk::ContentBlock& block : answer.content) {
    if (block.type != "text" || !block.text) {
      continue;
    }
    std::string_view rest = *block.text;
    if (!terminal) {
      output::print(rest);
      continue;
    }
    while (!rest.empty()) {
      std::size_t n = std::min(rest.size(), TERMINAL_PIECE);
      // Never cut a character in two: back off over at most three continuation bytes.
      for (std::size_t back = 0; n < rest.size() && back < 3 && n > 1 && (rest[n] & 0xC0) == 0x80; ++back) {
        --n;
      }
      escaped.clear();
      zelto_util::append_terminal_text(escaped, rest.substr(0, n));
      output::print(escaped);
      rest.remove_prefix(n);
    }
  }
  output::print("\n");
}

constexpr std::size_t ASK_INPUT_LIMIT = ASK_INPUT_LIMIT_MIB << 20;

// Appends what is left of `fd` to `out` while it stays within
// ASK_INPUT_LIMIT bytes: true when all of it did, false when there was more
// (which is left unread, and never held); or the errno of the failing call.
tl::expected<bool, int> append_capped(int fd, std::string& out) {
  char buf[1 << 16];
  for (std::size_t room = ASK_INPUT_LIMIT;;) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room + 1));
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::make_unexpected(errno);
    }
    if (static_cast<std::size_t>(n) > room) {
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    room -= static_cast<std::size_t>(n);
  }
}

struct TextCheck {
  std::uint64_t size = 0;
  bool whole = true;  // within ASK_INPUT_LIMIT
  bool utf8 = true;
};

// Reads what is left of `fd` a piece at a time, holding none of it: how many
// bytes, whether they stay within ASK_INPUT_LIMIT (reading stops past it) and
// whether they are UTF-8; or the errno of the failing call.
tl::expected<TextCheck, int> check_text(int fd) {
  constexpr std::size_t PIECE = std::size_t{1} << 16;
  char buf[PIECE + 3];
  std::size_t carried = 0;  // the start of a character the last piece cut short
  TextCheck check;
  for (;;) {
    const std::uint64_t room = ASK_INPUT_LIMIT - check.size;
    const ssize_t n = ::read(fd, buf + carried, static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, room + 1)));
    if (n == 0) {
      check.utf8 = check.utf8 && zelto_util::utf8::is_utf8(std::string_view(buf, carried));
      return check;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::make_unexpected(errno);
    }
    if (static_cast<std::uint64_t>(n) > room) {
      check.whole = false;
      return check;
    }
    check.size += static_cast<std::uint64_t>(n);
    const std::string_view piece(buf, carried + static_cast<std::size_t>(n));
    const std::size_t whole = zelto_util::utf8::whole_characters(piece);
    check.utf8 = check.utf8 && zelto_util::utf8::is_utf8(piece.substr(0, whole));
    carried = piece.size() - whole;
    std::copy_n(buf + whole, carried, buf);
  }
}

// The user's message: "File {file}:\n\n{text}\n\nQuestion: {question}".
// A regular file's text stays in the file, sent from it (`text_file` says
// where it goes in `content`); standard input's, or a pipe's, is read into its
// place, held once however large.
struct AskMessage {
  std::string content;
  zelto_util::Fd file;
  std::optional<keltram_sdk::TextFile> text_file;
};

// Refused before anything is sent: a file past ASK_INPUT_LIMIT_MIB, empty
// standard input, and bytes that are not UTF-8.
Result<AskMessage> ask_message(const AskArgs& args) {
  const bool piped = args.file == STANDARD_INPUT_FILE;
  const std::string named = piped ? std::string("standard input") : args.file;
  zelto_util::Fd opened;
  if (!piped) {
    opened = zelto_util::Fd(::open(args.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) {
      return tl::make_unexpected(
          runtime(fmt::format("cannot read {}: {}", args.file, zelto_util::os_error_text(errno))));
    }
  }
  const int fd = piped ? STDIN_FILENO : opened.get();
  const auto too_large = [&] {
    return tl::make_unexpected(runtime(fmt::format("{} is larger than {} MiB", named, ASK_INPUT_LIMIT_MIB)));
  };
  const auto cannot_read = [&](int error) {
    return tl::make_unexpected(runtime(fmt::format("cannot read {}: {}", named, zelto_util::os_error_text(error))));
  };
  const auto binary = [&] {
    return tl::make_unexpected(runtime(
        fmt::format("{} is binary; multimodal vision ask is not wired in this module — use a text/code file, or "
                    "generate/edit with `media new`/`media edit`",
                    args.file)));
  };
  AskMessage message;
  message.content = fmt::format("File {}:\n\n", args.file);
  const std::size_t start = message.content.size();
  const std::string tail = fmt::format("\n\nQuestion: {}", args.question);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) > ASK_INPUT_LIMIT) {
    return too_large();
  }
  if (regular && !piped) {
    // Checked here in pieces, then read again by position as it is sent.
    const auto check = check_text(fd);
    if (!check) {
      return cannot_read(check.error());
    }
    if (!check->whole) {
      return too_large();
    }
    if (!check->utf8) {
      return binary();
    }
    message.text_file = keltram_sdk::TextFile{fd, check->size, start};
    message.file = std::move(opened);
    message.content += tail;
    return message;
  }
  if (regular && st.st_size > 0) {
    message.content.reserve(start + static_cast<std::size_t>(st.st_size) + tail.size());
  }
  const auto whole = append_capped(fd, message.content);
  if (!whole) {
    return cannot_read(whole.error());
  }
  if (!*whole) {
    return too_large();
  }
  const std::string_view text = std::string_view(message.content).substr(start);
  if (piped && zelto_util::utf8::trim_white_space(text).empty()) {
    return tl::make_unexpected(
        usage("media ask - has nothing to ask about: standard input is empty; pipe the text in, e.g. "
              "git diff | zelto-oru media ask - \"review this\""));
  }
  if (!zelto_util::utf8::is_utf8(text)) {
    return binary();
  }
  message.content += tail;
  return message;
}

inline constexpr std::string_view ASK_SYSTEM_PROMPT = "You answer questions about the provided file. Be concise.";

asio::awaitable<Outcome> ask_gateway(keltram_sdk::ChatRequest request, std::optional<std::string> job) {
  auto client = build_client("chat");
  if (!client) {
    co_return tl::make_unexpected(client.error());
  }
  // A named local: g++ 12 may destroy a temporary inside co_await twice (GCC bug 98401).
  keltram_sdk::IdempotencyKey key = job ? keltram_sdk::IdempotencyKey(*job) : keltram_sdk::IdempotencyKey();
  auto answer = co_await client->chat(std::move(request), std::move(key));
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  print_answer(*answer);
  co_return Outcome{};
}

}  // namespace

asio::awaitable<Outcome> send_chat(ChatArgs args) {
  keltram_sdk::ChatRequest request;
  request.model = std::move(args.model);
  request.messages.push_back(keltram_sdk::ChatMessage::user(std::move(*args.prompt)));
  co_return co_await ask_gateway(std::move(request), args.idempotency_key);
}

// The file, then credentials, then the gateway.
asio::awaitable<Outcome> send_ask(AskArgs args) {
  auto question = ask_message(args);
  if (!question) {
    co_return tl::make_unexpected(question.error());
  }
  keltram_sdk::ChatRequest request;
  request.model = std::move(args.model);
  request.messages.push_back(keltram_sdk::ChatMessage::system(std::string(ASK_SYSTEM_PROMPT)));
  // Moved, never copied: piped text may hold hundreds of MiB.
  request.messages.push_back(keltram_sdk::ChatMessage::user(std::move(question->content)));
  request.messages.back().content_file = question->text_file;
  co_return co_await ask_gateway(std::move(request), args.idempotency_key);
}

}  // namespace oru
