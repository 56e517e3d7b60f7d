#include <gtest/gtest.h>
#include <zelto_util/terminal_text.hpp>

#include <string>

namespace {

using zelto_util::has_control;
using zelto_util::terminal_safe;

TEST(TerminalSafe, EscapesControlsAndBrokenBytesKeepsTheRest) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"oru-image-1-0.png", "oru-image-1-0.png"},
      {"tab\tstays", "tab\tstays"},
      {"line\nfeed\r", "line\\x0afeed\\x0d"},
      {"\x1b]52;c;ZWNobw==\x07", "\\x1b]52;c;ZWNobw==\\x07"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\xc2\\x9b31m"},                                // U+009B, the one-byte CSI
      {"\xc2\xa0 and \xc3\xa9", "\xc2\xa0 and \xc3\xa9"},  // U+00A0 and é are text
      {"\xe2\x80\x94 \xf0\x9f\xa6\x86", "\xe2\x80\x94 \xf0\x9f\xa6\x86"},
      {"raw \x9b"
       "31m",
       "raw \\x9b31m"},  // a lone continuation byte
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a UTF-16 surrogate
      {"\\x1b stays as typed", "\\x1b stays as typed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(terminal_safe(c.text), c.want);
    EXPECT_EQ(has_control(c.text), c.want != c.text);
  }
}

TEST(TerminalSafe, ShowsBidirectionalControlsByTheirNumbers) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"x\xe2\x80\xaegnp.exe", "x\\u{202e}gnp.exe"},  // shows as "xexe.png" otherwise
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      // Their neighbours are text: U+2029, U+202F, U+2065, U+206A, and the marks U+200E/F.
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8e\xe2\x80\x8f",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8e\xe2\x80\x8f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(terminal_safe(c.text), c.want);
    // Not control characters: a format word holding one is saved as ".bin", not refused.
    EXPECT_FALSE(has_control(c.text));
  }
}

TEST(TerminalText, KeepsLineFeedsAndEscapesTheRest) {
  std::string out = "> ";
  zelto_util::append_terminal_text(out, "one\ntwo\r\n\x1b[2J\t\xe2\x80\xae.\n");
  EXPECT_EQ(out, "> one\ntwo\\x0d\n\\x1b[2J\t\\u{202e}.\n");
}

}  // namespace
