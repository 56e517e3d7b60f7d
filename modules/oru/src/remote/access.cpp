/*
 * Prepares the client that gateway commands send through, and turns its errors into this program's
 * failures. The two readers of settings give one of three results: a failure, an empty optional
 * for a setting that is absent, or the checked value. build_client goes through the address, the
 * extra roots and the credentials in that order and stops at the first failure, so the builder is
 * only made once all three have passed.
 */
#include "remote/access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>
#include <zelto_core/credentials.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/system_error.hpp>

#include "remote/progress.hpp"

namespace oru {

Result<std::optional<std::string>> base_url_override(const char* value) {
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  auto url = keltram_sdk::check_origin(value);
  if (!url) {
    // The value is quoted back only when the check supplies text to show; otherwise the message
    // carries the reason alone.
    const keltram_sdk::OriginRefusal& refused = url.error();
    return tl::make_unexpected(runtime(refused.shown.empty()
                                           ? fmt::format("ORU_BASE_URL {}", refused.reason)
                                           : fmt::format("ORU_BASE_URL {}; got '{}'", refused.reason, refused.shown)));
  }
  return std::move(*url);
}

Result<std::optional<std::string>> extra_roots(const char* path) {
  if (path == nullptr || *path == '\0') {
    return std::nullopt;
  }
  const auto refuse = [&](std::string_view why) {
    return tl::make_unexpected(runtime(fmt::format("ORU_EXTRA_CA_FILE '{}' {}", path, why)));
  };
  // Not blocking: a FIFO named here must not hold the command.
  const zelto_util::Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  // When open fails, fstat is skipped, so errno still holds the reason open gave.
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    return refuse(fmt::format("cannot be read: {}", zelto_util::os_error_text(errno)));
  }
  // Asked of the open descriptor, not the path, so the answer holds for the very file read below.
  // A directory can be opened read-only and is turned away here.
  if (!S_ISREG(info.st_mode)) {
    return refuse("is not a regular file");
  }
  // The limit itself is allowed: 1048576 bytes pass, 1048577 are refused before anything is read.
  if (info.st_size > static_cast<off_t>(MAX_EXTRA_CA_BYTES)) {
    return refuse("is larger than 1 MiB");
  }
  auto pem = zelto_util::read_to_end(fd.get(), MAX_EXTRA_CA_BYTES);
  if (!pem) {
    return refuse(fmt::format("cannot be read: {}", zelto_util::os_error_text(pem.error())));
  }
  if (pem->size() > MAX_EXTRA_CA_BYTES) {
    return refuse("is larger than 1 MiB");  // it grew since
  }
  return std::move(*pem);
}

Fail sdk_err(const keltram_sdk::Error& error) {
  std::string text = keltram_sdk::to_string(error);
  // The library names the unknown issuer; the way out is this program's own setting.
  const auto* http = std::get_if<keltram_sdk::Error::Http>(&error.value);
  if (http != nullptr && http->code == keltram_sdk::HttpErrorCode::tls_verification &&
      text.ends_with(", which is not a trusted root")) {
    text += "; if your network inspects TLS, set ORU_EXTRA_CA_FILE to its root certificate";
  }
  // Such a certificate can only have come from this program's own setting.
  if (http != nullptr && http->code == keltram_sdk::HttpErrorCode::tls_verification &&
      text.ends_with(", which is not a certificate authority")) {
    text += "; ORU_EXTRA_CA_FILE trusts each certificate as given, so put the authority's root certificate there";
  }
  return runtime(std::move(text));
}

Result<keltram_sdk::Client> build_client(std::string_view subject, std::string spool_folder) {
  auto base_url = base_url_override(std::getenv("ORU_BASE_URL"));
  if (!base_url) {
    return tl::make_unexpected(base_url.error());
  }
  // Kept for the failure message below, since extra_roots hands back the file's text without its
  // path.
  const char* const ca_file = std::getenv("ORU_EXTRA_CA_FILE");
  auto roots = extra_roots(ca_file);
  if (!roots) {
    return tl::make_unexpected(roots.error());
  }
  // Resolved after both settings, so a bad ORU_BASE_URL is reported even when there is no key.
  auto auth = zelto_core::credentials::GatewayAuth::resolve();
  if (!auth) {
    return tl::make_unexpected(
        runtime(fmt::format("no gateway credentials ({}); set ORU_API_KEY or store 'ORU_API_KEY' in secrets",
                            zelto_core::credentials::to_string(auth.error()))));
  }
  keltram_sdk::ClientBuilder builder(std::move(auth->api_key));
  builder.app("zelto-oru");
  builder.observer(progress::on_terminal(subject));
  builder.spool_folder(std::move(spool_folder));
  // The outer result is known to hold a value here; this tests the optional inside it. When that
  // is empty the builder keeps its own address.
  if (*base_url) {
    builder.base_url(std::move(**base_url));
  }
  if (*roots) {
    builder.extra_root_certificate(std::move(**roots));
  }
  auto built = std::move(builder).build();
  if (!built) {
    // extra_roots checks only the file's type and size, so text without a certificate first fails
    // in the builder. It is reworded here to name the variable and the file.
    const auto* config = std::get_if<keltram_sdk::Error::Config>(&built.error().value);
    if (config != nullptr && config->code == keltram_sdk::ConfigErrorCode::root_certificate) {
      return tl::make_unexpected(runtime(fmt::format("ORU_EXTRA_CA_FILE '{}' holds no PEM certificate", ca_file)));
    }
    return tl::make_unexpected(sdk_err(built.error()));
  }
  return std::move(*built);
}

}  // namespace oru
