#pragma once
// Finds the gateway API key: two environment variables, then the `secrets`
// command; why a source was passed over is never reported.
#include <string>
#include <variant>

#include <tl/expected.hpp>

namespace zelto_core::credentials {

struct GatewayError {
  struct MissingKey {};
  std::variant<MissingKey> value;
};

std::string to_string(const GatewayError& error);

struct GatewayAuth {
  std::string api_key;  // trimmed, never empty

  // ORU_API_KEY, then KELTRAM_API_KEY, then `secrets get ORU_API_KEY`; MissingKey when none yields a key.
  static tl::expected<GatewayAuth, GatewayError> resolve();
};

}  // namespace zelto_core::credentials
