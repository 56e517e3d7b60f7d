#include <zelto_util/utc_time.hpp>

#include <iterator>

#include <fmt/format.h>

namespace zelto_util {

namespace {

// `value` in decimal with at least `width` digits; written by hand, as fmt
// costs a thousand instructions a time stamp (the gallery writes thousands).
void append_padded(std::string& out, int value, int width) {
  if (value < 0 || value >= (width == 2 ? 100 : 10000) || width > 4) {
    fmt::format_to(std::back_inserter(out), "{:0{}}", value, width);
    return;
  }
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

void append_utc(std::string& out, std::time_t seconds, char between) {
  std::tm t{};
  ::gmtime_r(&seconds, &t);
  append_padded(out, t.tm_year + 1900, 4);
  out += '-';
  append_padded(out, t.tm_mon + 1, 2);
  out += '-';
  append_padded(out, t.tm_mday, 2);
  out += between;
  append_padded(out, t.tm_hour, 2);
  out += ':';
  append_padded(out, t.tm_min, 2);
  out += ':';
  append_padded(out, t.tm_sec, 2);
}

}  // namespace zelto_util
