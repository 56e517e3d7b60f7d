#pragma once
// The one form in which a system error is shown to a user.
#include <string>

namespace zelto_util {

// The operating system's description of `error_number`, then " (os error N)".
std::string os_error_text(int error_number);

}  // namespace zelto_util
