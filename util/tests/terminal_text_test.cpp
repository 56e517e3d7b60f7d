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

}  // namespace
