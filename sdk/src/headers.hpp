#pragma once
// Header lists as the client and every transport keep them: names matched with
// ASCII case ignored, values without the blanks around them.
#include <string>
#include <string_view>

#include <keltram_sdk/client.hpp>
#include <zelto_util/ascii.hpp>

namespace keltram_sdk {

using zelto_util::ascii::iequals;

// `s` without leading blanks and trailing blanks or line ends.
std::string_view trim(std::string_view s);

// The value of the first header named `name`, or null.
const std::string* find_header(const Headers& headers, std::string_view name);

// The same header list with `name` set to `value`: an earlier header of that
// name keeps its place and takes the new value.
void set_header(Headers& headers, std::string_view name, std::string_view value);

}  // namespace keltram_sdk
