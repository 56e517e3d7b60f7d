#include "remote/access.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <zelto_core/credentials.hpp>

#include "remote/progress.hpp"

namespace oru {

Result<std::optional<std::string>> base_url_override(const char* value) {
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  auto url = keltram_sdk::check_origin(value);
  if (!url) {
    const keltram_sdk::OriginRefusal& refused = url.error();
    return tl::make_unexpected(runtime(refused.shown.empty()
                                           ? fmt::format("ORU_BASE_URL {}", refused.reason)
                                           : fmt::format("ORU_BASE_URL {}; got '{}'", refused.reason, refused.shown)));
  }
  return std::move(*url);
}

Fail sdk_err(const keltram_sdk::Error& error) { return runtime(keltram_sdk::to_string(error)); }

Result<keltram_sdk::Client> build_client(std::string_view subject) {
  auto base_url = base_url_override(std::getenv("ORU_BASE_URL"));
  if (!base_url) {
    return tl::make_unexpected(base_url.error());
  }
  auto auth = zelto_core::credentials::GatewayAuth::resolve();
  if (!auth) {
    return tl::make_unexpected(
        runtime(fmt::format("no gateway credentials ({}); set ORU_API_KEY or store 'ORU_API_KEY' in secrets",
                            zelto_core::credentials::to_string(auth.error()))));
  }
  keltram_sdk::ClientBuilder builder(std::move(auth->api_key));
  builder.app("zelto-oru");
  builder.observer(progress::on_terminal(subject));
  if (*base_url) {
    builder.base_url(std::move(**base_url));
  }
  auto built = std::move(builder).build();
  if (!built) {
    return tl::make_unexpected(sdk_err(built.error()));
  }
  return std::move(*built);
}

}  // namespace oru
