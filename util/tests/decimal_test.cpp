#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include <zelto_util/decimal.hpp>

using zelto_util::parse_decimal;

TEST(ParseDecimal, AcceptsOnlyOneSignAndDigitsInRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"+-7", {}},
      {"-+7", {}},
      {"--7", {}},
      {" 7", {}},
      {"7 ", {}},
      {"7.0", {}},
      {"0x10", {}},
      {"2147483648", {}},
      {"-2147483649", {}},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal<std::int32_t>(c.text), c.want);
  }
}

TEST(ParseDecimal, UnsignedTakesNoMinus) {
  EXPECT_EQ(parse_decimal<std::uint16_t>("404"), 404);
  EXPECT_EQ(parse_decimal<std::uint16_t>("+1"), 1);
  EXPECT_EQ(parse_decimal<std::uint16_t>("-1"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::int64_t>("-9223372036854775808"), INT64_MIN);
}
