#pragma once
// What both examples share: a client for the gateway named by the environment.
//   ORU_API_KEY   the key (required)
//   ORU_BASE_URL  the gateway's origin, https://… or http:// to this machine
//                 only (the key would cross a network in clear text otherwise)
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <keltram_sdk/client.hpp>

inline bool acceptable_origin(std::string_view url) {
  if (url.starts_with("https://")) {
    return true;
  }
  for (std::string_view loopback : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.starts_with(loopback) && (url.size() == loopback.size() || url[loopback.size()] == ':')) {
      return true;
    }
  }
  return false;
}

inline std::optional<keltram_sdk::Client> client_from_environment() {
  const char* key = std::getenv("ORU_API_KEY");
  if (key == nullptr || *key == '\0') {
    std::fprintf(stderr, "set ORU_API_KEY to your gateway key\n");
    return std::nullopt;
  }
  keltram_sdk::ClientBuilder builder(key);
  builder.app("keltram-sdk-example");
  if (const char* url = std::getenv("ORU_BASE_URL"); url != nullptr && *url != '\0') {
    if (!acceptable_origin(url)) {
      std::fprintf(stderr, "ORU_BASE_URL must be https://… or http:// to 127.0.0.1, localhost or [::1]\n");
      return std::nullopt;
    }
    builder.base_url(url);
  }
  auto client = std::move(builder).build();
  if (!client) {
    std::fprintf(stderr, "%s\n", keltram_sdk::to_string(client.error()).c_str());
    return std::nullopt;
  }
  return *client;
}
