#include <zelto_util/terminal_text.hpp>

#include <zelto_util/utf8.hpp>

namespace zelto_util {

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0.
std::size_t sequence_length(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (*p < 0x80) {
    return 1;
  }
  const int length = utf8::sequence_length(p, p + s.size());
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

bool is_control(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) {
    return (lead < 0x20 && lead != '\t') || lead == 0x7F;
  }
  // U+0080 to U+009F are C2 80 to C2 9F.
  return sequence.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

// U+202A to U+202E (E2 80 AA to AE) and U+2066 to U+2069 (E2 81 A6 to A9):
// they reorder what follows them, so a name could show another extension.
bool is_bidi_control(std::string_view sequence) {
  if (sequence.size() != 3 || static_cast<unsigned char>(sequence[0]) != 0xE2) {
    return false;
  }
  const auto second = static_cast<unsigned char>(sequence[1]);
  const auto third = static_cast<unsigned char>(sequence[2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

void append_code_point(std::string& out, std::string_view sequence) {
  constexpr char HEX[] = "0123456789abcdef";
  const unsigned code = (static_cast<unsigned char>(sequence[0]) & 0x0Fu) << 12 |
                        (static_cast<unsigned char>(sequence[1]) & 0x3Fu) << 6 |
                        (static_cast<unsigned char>(sequence[2]) & 0x3Fu);
  out += "\\u{";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += HEX[(code >> shift) & 0xF];
  }
  out += '}';
}

void append_escaped(std::string& out, std::string_view bytes) {
  constexpr char HEX[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
  }
}

// How many bytes at the start of `text` are printable ASCII or TAB, which go
// out as they are: most names and prompts are little else.
std::size_t plain_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size()) {
    const auto b = static_cast<unsigned char>(text[n]);
    if ((b < 0x20 && b != '\t') || b >= 0x7F) {
      break;
    }
    ++n;
  }
  return n;
}

void append_safe(std::string& out, std::string_view text, bool keep_line_feeds) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    if (const std::size_t run = plain_run(text); run > 0) {
      out.append(text.substr(0, run));
      text.remove_prefix(run);
      continue;
    }
    const std::size_t length = sequence_length(text);
    if (length == 0) {
      append_escaped(out, text.substr(0, 1));
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    if (keep_line_feeds && sequence == "\n") {
      out += '\n';
    } else if (is_control(sequence)) {
      append_escaped(out, sequence);
    } else if (is_bidi_control(sequence)) {
      append_code_point(out, sequence);
    } else {
      out += sequence;
    }
    text.remove_prefix(length);
  }
}

}  // namespace

void append_terminal_safe(std::string& out, std::string_view text) { append_safe(out, text, false); }

void append_terminal_text(std::string& out, std::string_view text) { append_safe(out, text, true); }

std::string terminal_safe(std::string_view text) {
  std::string out;
  append_terminal_safe(out, text);
  return out;
}

bool has_control(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = sequence_length(text);
    if (length == 0 || is_control(text.substr(0, length))) {
      return true;
    }
    text.remove_prefix(length);
  }
  return false;
}

LeadingCharacter leading_character(std::string_view text) {
  const std::size_t length = sequence_length(text);
  if (length == 0) {
    return {1, false};
  }
  const std::string_view sequence = text.substr(0, length);
  return {length, !is_control(sequence) && !is_bidi_control(sequence)};
}

}  // namespace zelto_util
