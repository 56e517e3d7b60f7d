/*
 * Pins down which texts parse_decimal accepts for signed and unsigned targets, and that the rest
 * give no value instead of a wrapped or partial number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <zelto_util/decimal.hpp>

using zelto_util::parse_decimal;

TEST(ParseDecimal, AcceptsOnlyOneSignAndDigitsInRange) {
  const std::pair<std::string_view, std::int32_t> accepted[] = {
      {"0", 0}, {"+7", 7}, {"-0", 0}, {"007", 7}, {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN}};
  for (const auto& [text, want] : accepted) {
    EXPECT_EQ(parse_decimal<std::int32_t>(text), want) << text;
  }
  // Both neighbours of the 32-bit range are here, and a twenty-digit number too big even for 64
  // bits. The Arabic-Indic three is a Unicode digit but not an ASCII one.
  const std::string_view refused[] = {"",           "+",           "-",   "+-7", "-+7",
                                      "--7",        " 7",          "7 ",  "7.0", "0x10",
                                      "2147483648", "-2147483649", "1e3", "٣",   "99999999999999999999"};
  for (const std::string_view text : refused) {
    EXPECT_EQ(parse_decimal<std::int32_t>(text), std::nullopt) << text;
  }
}

TEST(ParseDecimal, UnsignedTakesNoMinus) {
  EXPECT_EQ(parse_decimal<std::uint16_t>("404"), 404);
  EXPECT_EQ(parse_decimal<std::uint16_t>("+1"), 1);
  EXPECT_EQ(parse_decimal<std::uint16_t>("-1"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
  // The magnitude is one more than INT64_MAX, so it cannot be parsed as a positive number and then
  // negated.
  EXPECT_EQ(parse_decimal<std::int64_t>("-9223372036854775808"), INT64_MIN);
}
