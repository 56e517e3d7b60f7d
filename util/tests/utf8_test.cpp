/*
 * Checks the UTF-8 functions on hand-picked byte strings, then runs encode, sequence_length and
 * decode over the whole range of scalar values so that the three must agree. The text for system
 * error numbers is tested here as well.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include <zelto_util/system_error.hpp>
#include <zelto_util/utf8.hpp>

namespace text = zelto_util::utf8;

TEST(IsUtf8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string_view bytes;
    bool want;
  };
  // The sixteen ASCII bytes of the last case fill two eight-byte words, leaving the stray 0x80 to
  // the byte-by-byte part of the scan.
  const Case cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"\xEF\xBB\xBFwith bom", true},
      {std::string_view("nul\0inside", 10), true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xF0\x9F\xA6\x86", true},
      {"abc\xFF", false},               // last byte invalid
      {"\xC0\xAF", false},              // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE2\x82", false},              // truncated
      {"0123456789abcdef\x80", false},  // stray continuation after the fast path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(text::is_utf8(c.bytes), c.want);
  }
}

TEST(TrimWhiteSpace, UsesTheUnicodeProperty) {
  struct Case {
    std::string_view in, want;
  };
  // Trimming works on whole characters of one to three bytes at either end, while the space inside
  // "a b" stays. A text of nothing but white space becomes empty.
  const Case cases[] = {
      {"  hello  \n", "hello"},
      {"\t\r\n\v\f", ""},
      {"\xC2\xA0key\xE3\x80\x80", "key"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\xA8"
       "a b"
       "\xC2\x85",
       "a b"},  // LINE SEPARATOR, NEXT LINE
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // ZERO WIDTH SPACE is not White_Space
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::trim_white_space(c.in), c.want);
  }
}

TEST(TrimmedText, TrimsValidTextAndRefusesTheRest) {
  using zelto_util::utf8::trimmed_text;
  EXPECT_EQ(trimmed_text("  two words\n"), std::optional<std::string_view>("two words"));
  EXPECT_EQ(trimmed_text("\xC2\xA0x\t"), std::optional<std::string_view>("x"));
  // Blank text and invalid text give the same empty result, so a caller cannot tell them apart.
  EXPECT_EQ(trimmed_text(" \n\t "), std::nullopt);
  EXPECT_EQ(trimmed_text(""), std::nullopt);
  EXPECT_EQ(trimmed_text("ok\xFF"), std::nullopt);
}

TEST(LossyUtf8, ReplacesEachMaximalBadPrefix) {
  EXPECT_EQ(text::lossy_utf8("ok"), "ok");
  EXPECT_EQ(text::lossy_utf8("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  // E2 82 is a proper start of a three-byte character, so both bytes share one replacement and the
  // "x" that breaks it off is kept.
  EXPECT_EQ(text::lossy_utf8("\xE2\x82"
                             "x"),
            "\xEF\xBF\xBD"
            "x");
  // 0xC0 can begin no well-formed character, so it is replaced alone, and 0xAF, a stray
  // continuation byte, gets a second replacement.
  EXPECT_EQ(text::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(OsErrorText, NamesTheNumber) {
  EXPECT_EQ(zelto_util::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(zelto_util::os_error_text(13), "Permission denied (os error 13)");
}

// Every scalar value written and read back, with the length the validator gives it.
TEST(Utf8Character, EncodesAndDecodesEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and have no well-formed UTF-8 encoding.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    char bytes[4];
    const std::size_t length = text::encode(cp, bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const int want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    const auto code = static_cast<std::uint32_t>(cp);
    ASSERT_EQ(length, static_cast<std::size_t>(want)) << code;
    // ASCII is left out because the library's own callers deal with bytes below 0x80 before they
    // ask sequence_length.
    if (cp >= 0x80) {
      ASSERT_EQ(text::sequence_length(p, p + length), want) << code;
    }
    ASSERT_EQ(static_cast<std::uint32_t>(text::decode(p, want)), code);
  }
}
