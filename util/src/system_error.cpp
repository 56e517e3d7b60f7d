/*
 * Joins the C library's message for an errno value with the number itself.
 */
#include <zelto_util/system_error.hpp>

#include <cstring>

#include <fmt/format.h>

namespace zelto_util {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace zelto_util
