#pragma once
// Gateway refusals: an error answer's body turned into an `Api` error, the
// status's reason phrase, and the rule that tells permanent refusals from
// transient ones.
#include <cstdint>
#include <string>
#include <string_view>

#include <keltram_sdk/error.hpp>

namespace keltram_sdk {

// The registered reason phrase of `status` ("Too Many Requests"), or "Unknown".
std::string_view reason_phrase(std::uint16_t status);

// An `Api` error from a gateway answer's status and body text; never fails.
Error parse_api_error_from_text(std::uint16_t status, std::string_view body, std::string request_id);

// Whether an error body speaks of a refusal that retrying cannot change.
bool is_permanent_error(std::string_view body);

}  // namespace keltram_sdk
