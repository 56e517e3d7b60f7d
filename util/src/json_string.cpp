/*
 * Writes a quoted JSON string by copying stretches of unchanged bytes whole. `run` marks where the
 * uncopied stretch begins and `p` scans ahead; the stretch is flushed only before an escape or
 * replacement and at the end.
 */
#include <zelto_util/json_string.hpp>

#include <utility>

#include <zelto_util/utf8.hpp>
#include <zelto_util/word_scan.hpp>

namespace zelto_util {
namespace {

// JSON's two-character escapes; any other control byte becomes \u00XX.
void write_escape(std::string& out, unsigned char c) {
  constexpr std::pair<unsigned char, char> SHORT[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                                      {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
  for (const auto& [byte, letter] : SHORT) {
    if (c == byte) {
      const char escaped[] = {'\\', letter};
      out.append(escaped, sizeof escaped);
      return;
    }
  }
  static constexpr char HEX[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
  out.append(escaped, sizeof escaped);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  out.push_back('"');
  const unsigned char* run = begin;  // bytes from here on are copied unchanged
  const unsigned char* p = begin;
  while (p < end) {
    p = word_scan::skip_plain_string_words(p, end);
    if (p == end) {
      break;
    }
    const unsigned char c = *p;
    if (c >= 0x80) {
      const int length = utf8::sequence_length(p, end);
      if (length > 0) {
        // `run` stays put, so the valid sequence is copied with its stretch.
        p += length;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), p - run);
      out.append("\xEF\xBF\xBD");
      // The negated length is what to skip: E2 82 before a quote gives -2, so one U+FFFD replaces
      // both bytes and the quote is still escaped.
      p += -length;
      run = p;
      continue;
    }
    if (c < 0x20 || c == '"' || c == '\\') {
      out.append(reinterpret_cast<const char*>(run), p - run);
      write_escape(out, c);
      ++p;
      run = p;
      continue;
    }
    // A plain byte beside a special one, or in the short tail.
    ++p;
  }
  out.append(reinterpret_cast<const char*>(run), end - run);
  out.push_back('"');
}

}  // namespace zelto_util
