#pragma once
// How the gateway commands build their client library handle and report its errors.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <keltram_sdk/client.hpp>
#include <keltram_sdk/error.hpp>

#include "fail.hpp"

namespace oru {

// The key from the environment or `secrets`, then a client built with app
// "zelto-oru"; `subject` names what its call makes on the progress line.
// Media answers wait in an unnamed file in `spool_folder` when one is given.
Result<keltram_sdk::Client> build_client(std::string_view subject, std::string spool_folder = {});

// A runtime failure carrying the error's own text.
Fail sdk_err(const keltram_sdk::Error& error);

// The gateway origin from ORU_BASE_URL (trailing "/" dropped), absent when unset or empty.
// Only https, or http to a loopback host, so the key never crosses a network in clear text.
Result<std::optional<std::string>> base_url_override(const char* value);

// The most ORU_EXTRA_CA_FILE may hold; Debian's whole bundle of roots is a fifth of it.
inline constexpr std::size_t MAX_EXTRA_CA_BYTES = std::size_t{1} << 20;

// The PEM text of ORU_EXTRA_CA_FILE (`path`), absent when unset or empty;
// a file that cannot be read or is too large fails, naming the variable and
// the file. Its certificates are read once, by the client's builder.
Result<std::optional<std::string>> extra_roots(const char* path);

}  // namespace oru
