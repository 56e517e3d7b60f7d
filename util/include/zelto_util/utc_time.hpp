#pragma once
// A moment as UTC calendar text, written once for every place that shows one.
#include <ctime>
#include <string>

namespace zelto_util {

// Appends "YYYY-MM-DD{between}hh:mm:ss" in UTC, e.g. "2000-02-29 00:00:00"
// with ' ' or "2000-02-29T00:00:00" with 'T'.
void append_utc(std::string& out, std::time_t seconds, char between);

}  // namespace zelto_util
