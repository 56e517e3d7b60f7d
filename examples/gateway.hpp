#pragma once
// What the examples share: a client for the gateway named by the environment.
//   ORU_API_KEY   the key (required)
//   ORU_BASE_URL  the gateway's origin, https://… or http:// to this machine
//                 only: build() refuses any other, since the key would cross a
//                 network in clear text
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <keltram_sdk/client.hpp>

inline std::optional<keltram_sdk::Client> client_from_environment() {
  const char* key = std::getenv("ORU_API_KEY");
  if (key == nullptr || *key == '\0') {
    std::fprintf(stderr, "set ORU_API_KEY to your gateway key\n");
    return std::nullopt;
  }
  keltram_sdk::ClientBuilder builder(key);
  builder.app("keltram-sdk-example");
  if (const char* url = std::getenv("ORU_BASE_URL"); url != nullptr && *url != '\0') {
    builder.base_url(url);
  }
  auto client = std::move(builder).build();
  if (!client) {
    std::fprintf(stderr, "%s\n", keltram_sdk::to_string(client.error()).c_str());
    return std::nullopt;
  }
  return *client;
}
