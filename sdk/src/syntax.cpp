/*
 * Validates raw JSON bytes by position alone and builds no values. The checker walks one value and
 * hands back the offset just past it; the whole-document check runs it from offset 0 and then
 * accepts only whitespace. The token counter is a separate, looser scan that finds string ends and
 * token starts without judging the grammar. Checking a string and unescaping one share a single
 * escape decoder, so both accept the same escapes and report the same faults.
 */
#include "syntax.hpp"

#include <cstring>
#include <vector>

#include <zelto_util/utf8.hpp>
#include <zelto_util/word_scan.hpp>

namespace keltram_sdk::syntax {
namespace {

// Exactly the four blanks JSON allows; std::isspace would also take vertical tab and form feed.
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// What may follow a number or literal. A colon is absent, since neither can be a key.
constexpr bool ends_token(char c) { return is_space(c) || c == ',' || c == ']' || c == '}'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Four hex digits at p (bounds checked by the caller), or -1.
long hex4(const char* p) {
  // Four digits give at most 0xFFFF, so -1 cannot collide with a result: "00e9" gives 233.
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// On a fault the length is 0, so a caller must test `fault` before advancing.
struct Escape {
  char32_t code_point = 0;
  std::size_t length = 0;       // bytes of input consumed, backslash included
  const char* fault = nullptr;  // set when the escape is malformed
};

// Reads the escape whose backslash is at p.
Escape read_escape(const char* p, const char* end) {
  if (end - p < 2) {
    return {0, 0, "invalid escape"};
  }
  switch (p[1]) {
    case '"':
      return {U'"', 2};
    case '\\':
      return {U'\\', 2};
    case '/':
      return {U'/', 2};
    case 'b':
      return {U'\b', 2};
    case 'f':
      return {U'\f', 2};
    case 'n':
      return {U'\n', 2};
    case 'r':
      return {U'\r', 2};
    case 't':
      return {U'\t', 2};
    case 'u':
      break;
    default:
      return {0, 0, "invalid escape"};
  }
  // The whole form takes 6 bytes: backslash, `u` and four digits. Too few bytes and a bad digit
  // both become -1.
  const long first = end - p >= 6 ? hex4(p + 2) : -1;
  if (first < 0) {
    return {0, 0, "invalid escape"};
  }
  // A low surrogate is valid only as the second half of a pair, which is consumed below together
  // with its first half.
  if (first >= 0xDC00 && first <= 0xDFFF) {
    return {0, 0, "lone surrogate in escape"};
  }
  if (first < 0xD800 || first > 0xDBFF) {
    return {static_cast<char32_t>(first), 6};
  }
  // A high surrogate needs a second escape directly after it, 12 bytes in all. An absent or
  // malformed one yields -1, which falls below 0xDC00 and is reported as a lone surrogate.
  const long second = end - p >= 12 && p[6] == '\\' && p[7] == 'u' ? hex4(p + 8) : -1;
  if (second < 0xDC00 || second > 0xDFFF) {
    return {0, 0, "lone surrogate in escape"};
  }
  return {static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)), 12};
}

// Holds only a view, so the text must outlive it. Its parsing methods take a position and return
// the one after what they accepted, or a fault.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  tl::expected<std::size_t, Fault> value(std::size_t pos) {
    std::vector<char> open;  // '{' or '[' per level: the nesting lives on the heap
    pos = skip_space(pos);
    for (;;) {
      // A value starts at pos.
      if (pos == text_.size()) {
        return fail("unexpected end of input", pos);
      }
      const char c = text_[pos];
      if (c == '{' || c == '[') {
        // Tested before the push, so 1024 open levels pass and the bracket that would open one
        // more is the fault's offset.
        if (open.size() == MAX_DEPTH) {
          return fail("nesting deeper than 1024 levels", pos);
        }
        open.push_back(c);
        pos = skip_space(pos + 1);
        // An empty container is recognised only here, right after its opener. After a comma a key
        // or value must follow, which is why `[1,]` and `{"a":1,}` are refused.
        if (pos < text_.size() && text_[pos] == (c == '{' ? '}' : ']')) {
          open.pop_back();
          ++pos;
        } else if (c == '{') {
          auto next = member_key(pos);
          if (!next) {
            return next;
          }
          pos = *next;
          continue;
        } else {
          continue;
        }
      } else {
        auto next = scalar(pos);
        if (!next) {
          return next;
        }
        pos = *next;
      }
      // After a complete value: close containers or move to the next member.
      for (;;) {
        // Returns before skipping blanks, so whitespace after the outermost value is left to the
        // caller.
        if (open.empty()) {
          return pos;
        }
        pos = skip_space(pos);
        if (pos == text_.size()) {
          return fail("unexpected end of input", pos);
        }
        const char closer = open.back() == '{' ? '}' : ']';
        if (text_[pos] == closer) {
          open.pop_back();
          ++pos;
          // Stays in this loop because a closed container is itself a complete value of its
          // parent: `]]}` closes three levels here.
          continue;
        }
        if (text_[pos] != ',') {
          return fail(closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`", pos);
        }
        pos = skip_space(pos + 1);
        if (closer == '}') {
          auto next = member_key(pos);
          if (!next) {
            return next;
          }
          pos = *next;
        }
        // Leaves only the inner loop; pos now stands where the next element or member value must
        // start.
        break;
      }
    }
  }

 private:
  static tl::unexpected<Fault> fail(const char* message, std::size_t offset) {
    return tl::make_unexpected(Fault{message, offset});
  }

  std::size_t skip_space(std::size_t pos) const {
    while (pos < text_.size() && is_space(text_[pos])) {
      ++pos;
    }
    return pos;
  }

  // A key, its colon and the space before the value; returns where the value starts.
  tl::expected<std::size_t, Fault> member_key(std::size_t pos) {
    if (pos == text_.size()) {
      return fail("unexpected end of input", pos);
    }
    if (text_[pos] != '"') {
      return fail("expected a string key", pos);
    }
    auto end = string(pos);
    if (!end) {
      return end;
    }
    pos = skip_space(*end);
    if (pos == text_.size()) {
      return fail("unexpected end of input", pos);
    }
    if (text_[pos] != ':') {
      return fail("expected `:`", pos);
    }
    return skip_space(pos + 1);
  }

  // Requires pos to be inside the text; value() has already ruled out the end.
  tl::expected<std::size_t, Fault> scalar(std::size_t pos) {
    const char c = text_[pos];
    if (c == '"') {
      return string(pos);
    }
    if (c == '-' || is_digit(c)) {
      return number(pos);
    }
    if (c == 't') {
      return literal(pos, "true");
    }
    if (c == 'f') {
      return literal(pos, "false");
    }
    if (c == 'n') {
      return literal(pos, "null");
    }
    return fail("expected value", pos);
  }

  tl::expected<std::size_t, Fault> literal(std::size_t pos, std::string_view word) {
    const std::size_t end = pos + word.size();
    // substr clips at the end of the text, so a cut-off `tru` simply compares unequal. The second
    // test refuses `nullx`.
    if (text_.substr(pos, word.size()) != word || (end < text_.size() && !ends_token(text_[end]))) {
      return fail("invalid literal", pos);
    }
    return end;
  }

  // Every fault here points at the number's first byte, not at the byte that broke it.
  tl::expected<std::size_t, Fault> number(std::size_t start) {
    std::size_t pos = start;
    const auto digits = [&] {
      const std::size_t from = pos;
      while (pos < text_.size() && is_digit(text_[pos])) {
        ++pos;
      }
      return pos > from;
    };
    if (text_[pos] == '-') {
      ++pos;
    }
    // A leading zero stands alone: in `01` the `1` is left over and fails the final ends_token
    // test.
    if (pos < text_.size() && text_[pos] == '0') {
      ++pos;
    } else if (!digits()) {
      return fail("invalid number", start);
    }
    if (pos < text_.size() && text_[pos] == '.') {
      ++pos;
      if (!digits()) {
        return fail("invalid number", start);
      }
    }
    if (pos < text_.size() && (text_[pos] == 'e' || text_[pos] == 'E')) {
      ++pos;
      if (pos < text_.size() && (text_[pos] == '+' || text_[pos] == '-')) {
        ++pos;
      }
      if (!digits()) {
        return fail("invalid number", start);
      }
    }
    if (pos < text_.size() && !ends_token(text_[pos])) {
      return fail("invalid number", start);
    }
    return pos;
  }

  // Faults inside the string point at the offending byte; a missing closing quote points at the
  // opening one.
  tl::expected<std::size_t, Fault> string(std::size_t open_quote) {
    const char* const base = text_.data();
    const char* const end = base + text_.size();
    const char* p = base + open_quote + 1;
    while (p < end) {
      p = zelto_util::word_scan::skip_plain_string_words(p, end);
      if (p == end) {
        break;
      }
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        return static_cast<std::size_t>(p - base + 1);
      }
      if (c == '\\') {
        const Escape escape = read_escape(p, end);
        if (escape.fault != nullptr) {
          return fail(escape.fault, p - base);
        }
        p += escape.length;
      } else if (c < 0x20) {
        return fail("control character in string", p - base);
      } else if (c >= 0x80) {
        const int length = zelto_util::utf8::sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                             reinterpret_cast<const unsigned char*>(end));
        if (length < 0) {
          return fail("invalid UTF-8", p - base);
        }
        p += length;
      } else {
        // The word skipper may stop at an ordinary byte, so this step is needed for the loop to
        // progress.
        ++p;
      }
    }
    return fail("unterminated string", open_quote);
  }

  std::string_view text_;
};

}  // namespace

// `begin` must not exceed text.size(): the scan tests for the end by equality.
tl::expected<std::size_t, Fault> check_value(std::string_view text, std::size_t begin) {
  return Checker(text).value(begin);
}

std::optional<Fault> check_document(std::string_view text) {
  // Empty or blank text fails here, with the fault at text.size().
  auto end = check_value(text, 0);
  if (!end) {
    return std::move(end.error());
  }
  std::size_t pos = *end;
  while (pos < text.size() && is_space(text[pos])) {
    ++pos;
  }
  if (pos < text.size()) {
    return Fault{"trailing characters", pos};
  }
  return std::nullopt;
}

// For `{"a":1}` with `most` 4, the fifth token is the closing brace, so the result is 6.
std::optional<std::size_t> past_tokens(std::string_view text, std::size_t most) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::size_t count = 0;
  for (const char* p = begin; p < end;) {
    const char* const token = p;
    switch (*p) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++p;
        // Goes straight to the next round of the outer loop, so blanks are not counted.
        continue;
      case '"':
        // To the quote that no backslash escapes: long payloads go by at memchr's pace.
        for (const char* q = p + 1;; ++q) {
          q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
          if (q == nullptr) {
            return std::nullopt;
          }
          const char* slashes = q;
          // An even run of backslashes before the quote is made of escaped pairs, so the quote
          // closes the string; an odd run escapes it. The bound keeps the walk inside the content.
          while (slashes > p + 1 && slashes[-1] == '\\') {
            --slashes;
          }
          if ((q - slashes) % 2 == 0) {
            p = q + 1;
            break;
          }
        }
        break;
      case '{':
      case '}':
      case '[':
      case ']':
      case ':':
      case ',':
        ++p;
        break;
      default:
        // These characters must match the cases above: one listed here without a case would leave
        // p standing still.
        while (p < end && std::string_view("{}[]:,\" \t\n\r").find(*p) == std::string_view::npos) {
          ++p;
        }
        break;
    }
    if (++count > most) {
      return static_cast<std::size_t>(token - begin);
    }
  }
  return std::nullopt;
}

tl::expected<std::size_t, Fault> unescape_in_place(char* content, std::size_t length) {
  const char* const end = content + length;
  const char* read = content;
  char* write = content;
  for (;;) {
    const auto* backslash = static_cast<const char*>(std::memchr(read, '\\', end - read));
    const char* run_end = backslash != nullptr ? backslash : end;
    if (write != read) {
      // The ranges can overlap, hence memmove; until the first escape nothing has shifted and no
      // copy is needed.
      std::memmove(write, read, run_end - read);
    }
    write += run_end - read;
    if (backslash == nullptr) {
      return static_cast<std::size_t>(write - content);
    }
    const Escape escape = read_escape(backslash, end);
    if (escape.fault != nullptr) {
      return tl::make_unexpected(Fault{escape.fault, static_cast<std::size_t>(backslash - content)});
    }
    write += zelto_util::utf8::encode(escape.code_point, write);
    read = backslash + escape.length;
  }
}

}  // namespace keltram_sdk::syntax
