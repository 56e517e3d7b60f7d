#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include <zelto_util/word_scan.hpp>

namespace scan = zelto_util::word_scan;

namespace {

bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// Every byte value in every place of a word, among neighbours chosen to trip
// the borrow of the word arithmetic: the bytes just above a control character,
// a quote and a backslash, DEL, and the zero byte itself.
TEST(WordScan, FlagsExactlyTheWordsHoldingASpecialByte) {
  for (const unsigned char filler : {'A', '!', '#', ']', '\x7f', '\x20', '\x00'}) {
    for (int place = 0; place < 8; ++place) {
      for (int value = 0; value < 256; ++value) {
        unsigned char bytes[8];
        std::memset(bytes, filler, sizeof bytes);
        bytes[place] = static_cast<unsigned char>(value);
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, sizeof word);
        SCOPED_TRACE(testing::Message() << "filler " << int{filler} << ", byte " << value << " at " << place);
        EXPECT_EQ(scan::has_string_special(word), is_string_special(filler) || is_string_special(bytes[place]));
        EXPECT_EQ(scan::has_non_ascii(word), filler >= 0x80 || value >= 0x80);
      }
    }
  }
}

TEST(WordScan, SkipsWholePlainWordsAndStopsAtTheWordOrTailHoldingTheRest) {
  struct Case {
    std::string_view text;
    std::size_t ascii;   // where skip_ascii_words stops
    std::size_t string;  // where skip_plain_string_words stops
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abcdefg", 0, 0},
      {"abcdefgh", 8, 8},
      {"abcdefghij\"", 8, 8},
      {"abcdefgh\"bcdefghij", 16, 8},
      {"abcdefghabcdefg\\", 16, 8},
      {"abcdefghabcdefgh\x01", 16, 16},
      {"abcdefgh\u00E9cdefghij", 8, 8},
      {std::string_view("abcdefghabcdefgh\0bcdefgh", 24), 24, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const char* const end = c.text.data() + c.text.size();
    EXPECT_EQ(static_cast<std::size_t>(scan::skip_ascii_words(c.text.data(), end) - c.text.data()), c.ascii);
    EXPECT_EQ(static_cast<std::size_t>(scan::skip_plain_string_words(c.text.data(), end) - c.text.data()), c.string);
  }
}

}  // namespace
