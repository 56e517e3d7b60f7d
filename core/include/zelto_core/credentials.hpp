#pragma once
// Finds the gateway API key: two environment variables, then the `secrets`
// command; why a source was passed over is never reported.
#include <cstdint>
#include <string>
#include <variant>

#include <tl/expected.hpp>

namespace zelto_core::credentials {

enum class KeySource { Env, Secrets };

struct GatewayError {
  struct Structured {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
  };
  struct Status {
    std::uint16_t status = 0;
    std::string body;
  };
  struct Network {
    std::string detail;
  };
  struct Shape {
    std::string endpoint;
    std::string detail;
  };
  struct MissingKey {};
  std::variant<Structured, Status, Network, Shape, MissingKey> value;
};

std::string to_string(const GatewayError& error);

struct GatewayAuth {
  std::string api_key;  // trimmed, never empty
  KeySource source{};

  // ORU_API_KEY, then KELTRAM_API_KEY, then `secrets get ORU_API_KEY`; MissingKey when none yields a key.
  static tl::expected<GatewayAuth, GatewayError> resolve();
};

}  // namespace zelto_core::credentials
