#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <zelto_util/byte_size.hpp>
#include <zelto_util/utc_time.hpp>

TEST(ByteSize, UnitChangesWhereRoundingWouldReach1024) {
  struct Case {
    std::uint64_t bytes;
    std::string want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048524, "1023.9 KiB"},  // the last size below the 1023.95 KiB turn
      {1048525, "1.0 MiB"},
      {1048575, "1.0 MiB"},  // one byte short of a MiB: never "1024.0 KiB"
      {1048576, "1.0 MiB"},
      {1572864, "1.5 MiB"},
      {(std::uint64_t{1} << 30) - 1, "1.0 GiB"},
      {std::uint64_t{5} << 40, "5.0 TiB"},
      {std::uint64_t{1} << 50, "1024.0 TiB"},  // no unit above TiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(zelto_util::byte_size_text(c.bytes), c.want);
  }
}

TEST(UtcTime, CalendarTextWithTheSeparatorAsked) {
  std::string out;
  zelto_util::append_utc(out, 951782400, ' ');
  EXPECT_EQ(out, "2000-02-29 00:00:00");
  out.clear();
  zelto_util::append_utc(out, 86399, 'T');
  EXPECT_EQ(out, "1970-01-01T23:59:59");
  out.clear();
  zelto_util::append_utc(out, 253402300800, ' ');  // past four digits of year
  EXPECT_EQ(out, "10000-01-01 00:00:00");
}
