/*
 * Validates, repairs and trims UTF-8 held in byte strings. The scans hop over ASCII runs and pass
 * what remains to sequence_length, whose sign steers them: a positive result is the length of a
 * well-formed character, a negative one the count of bad bytes to step over. trimmed_text
 * validates before it trims, and the returned views point into the caller's bytes, which must
 * outlive them.
 */
#include <zelto_util/utf8.hpp>

#include <zelto_util/word_scan.hpp>

namespace zelto_util::utf8 {

namespace {

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The first byte at or after `p` that is not ASCII: large texts are mostly ASCII.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) {
  p = word_scan::skip_ascii_words(p, end);
  // The word scan stops before the word holding a non-ASCII byte, or before a tail shorter than a
  // word, so single steps finish the job.
  while (p < end && *p < 0x80) {
    ++p;
  }
  return p;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the well-formed character at `p`, or 0.
int length_at(const unsigned char* p, const unsigned char* end) {
  if (*p < 0x80) {
    return 1;
  }
  const int length = sequence_length(p, end);
  return length > 0 ? length : 0;
}

}  // namespace

bool is_utf8(std::string_view text) {
  const unsigned char* p = bytes_of(text);
  const unsigned char* end = p + text.size();
  while ((p = skip_ascii(p, end)) < end) {
    const int length = sequence_length(p, end);
    if (length < 0) {
      return false;
    }
    p += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const unsigned char* p = bytes_of(text);
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char* start = p;
    p = skip_ascii(p, end);
    out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    if (p == end) {
      break;
    }
    const int length = sequence_length(p, end);
    if (length > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      p += length;
    } else {
      out += "\xEF\xBF\xBD";
      p += -length;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const unsigned char* begin = bytes_of(text);
  const unsigned char* end = begin + text.size();
  while (begin < end) {
    const int length = length_at(begin, end);
    if (length == 0 || !is_white_space(decode(begin, length))) {
      break;
    }
    begin += length;
  }
  while (end > begin) {
    const unsigned char* start = end - 1;
    while (start > begin && (*start & 0xC0) == 0x80) {
      --start;
    }
    const int length = length_at(start, end);
    // The character must reach exactly to `end`: for a space followed by a stray 0x80, the walk
    // back lands on the space, whose length 1 is not the 2 bytes spanned, so nothing is cut.
    if (length != end - start || !is_white_space(decode(start, length))) {
      break;
    }
    end = start;
  }
  return text.substr(static_cast<std::size_t>(begin - bytes_of(text)), static_cast<std::size_t>(end - begin));
}

std::optional<std::string_view> trimmed_text(std::string_view bytes) {
  if (!is_utf8(bytes)) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim_white_space(bytes);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return trimmed;
}

// Size of `bytes` without a character cut off at the end; three steps back suffice, as a cut
// character has at most three bytes. In "a\xE2\x82" the lead 0xE2 is found at `back` 2 but needs
// 3, giving 1.
std::size_t whole_characters(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if ((lead & 0xC0) == 0x80) {
      continue;  // a continuation byte: the character began earlier
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

}  // namespace zelto_util::utf8
