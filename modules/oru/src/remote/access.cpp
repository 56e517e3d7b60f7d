#include "remote/access.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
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

namespace {

bool is_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::string_view first;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // Only plain dotted decimal: libcurl reads "09" or "0x7f" as part of a host name and looks it up.
    if (!is_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (parts++ == 0) {
      first = part;
    }
    if (dot == std::string_view::npos) {
      break;
    }
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == "127";
}

// The authority's host when it is loopback; the port, if any, must be digits.
bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_digits(rest.substr(1)))) {
      return false;
    }
    return host.substr(1, close - 1) == "::1";
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!is_digits(host.substr(colon + 1))) {
      return false;
    }
    host = host.substr(0, colon);
  }
  return host == "localhost" || is_loopback_ipv4(host);
}

// What of the value may be shown: its scheme and host (user information as
// "***"), never a path, query or fragment, which may carry a token; nothing
// when the value has no such shape.
std::optional<std::string> shown_origin(std::string_view value) {
  const auto scheme_end = value.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::nullopt;
  }
  const std::string_view scheme = value.substr(0, scheme_end);
  const auto plain = [](std::string_view text, std::string_view extra) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             extra.find(c) != std::string_view::npos;
    });
  };
  const std::string_view rest = value.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!plain(scheme, "+-.") || !plain(host, ".-_[]:")) {
    return std::nullopt;
  }
  return fmt::format("{}://{}{}", scheme, at == std::string_view::npos ? "" : "***@", host);
}

}  // namespace

Result<std::optional<std::string>> base_url_override(const char* value) {
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  std::string url = value;
  if (url.ends_with('/')) {
    url.pop_back();
  }
  auto refuse = [&](std::string_view why) {
    const auto shown = shown_origin(value);
    return tl::make_unexpected(
        runtime(shown ? fmt::format("ORU_BASE_URL {}; got '{}'", why, *shown) : fmt::format("ORU_BASE_URL {}", why)));
  };
  constexpr std::string_view WANTED =
      "must be an https:// URL, or http:// to a loopback host (127.0.0.0/8, [::1], localhost)";
  // Blanks and control characters would let the value say more than one URL.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) {
      return refuse("must not contain blanks or control characters");
    }
  }
  std::string_view rest;
  bool secure = false;
  if (url.starts_with("https://")) {
    rest = std::string_view(url).substr(8);
    secure = true;
  } else if (url.starts_with("http://")) {
    rest = std::string_view(url).substr(7);
  } else {
    return refuse(WANTED);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information could hide the real host behind a loopback-looking prefix.
  if (authority.find('@') != std::string_view::npos) {
    return refuse("must not contain user information (a name or token before '@')");
  }
  if (authority.empty()) {
    return refuse("must name a host");
  }
  if (!secure && !is_loopback_authority(authority)) {
    return refuse(WANTED);
  }
  return url;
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
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    return refuse(fmt::format("cannot be read: {}", zelto_util::os_error_text(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return refuse("is not a regular file");
  }
  if (info.st_size > static_cast<off_t>(MAX_EXTRA_CA_BYTES)) {
    return refuse("is larger than 1 MiB");
  }
  std::string pem(MAX_EXTRA_CA_BYTES + 1, '\0');
  std::size_t got = 0;
  while (got < pem.size()) {
    const ssize_t n = ::read(fd.get(), pem.data() + got, pem.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return refuse(fmt::format("cannot be read: {}", zelto_util::os_error_text(errno)));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > MAX_EXTRA_CA_BYTES) {
    return refuse("is larger than 1 MiB");  // it grew since
  }
  pem.resize(got);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* first = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool holds_one = first != nullptr;
  X509_free(first);
  BIO_free(bio);
  ERR_clear_error();
  if (!holds_one) {
    return refuse("holds no PEM certificate");
  }
  return pem;
}

Fail sdk_err(const keltram_sdk::Error& error) {
  std::string text = keltram_sdk::to_string(error);
  // The library names the unknown issuer; the way out is this program's own setting.
  const auto* http = std::get_if<keltram_sdk::Error::Http>(&error.value);
  if (http != nullptr && http->code == keltram_sdk::HttpErrorCode::tls_verification &&
      text.ends_with(", which is not a trusted root")) {
    text += "; if your network inspects TLS, set ORU_EXTRA_CA_FILE to its root certificate";
  }
  return runtime(std::move(text));
}

Result<keltram_sdk::Client> build_client(std::string_view subject) {
  auto base_url = base_url_override(std::getenv("ORU_BASE_URL"));
  if (!base_url) {
    return tl::make_unexpected(base_url.error());
  }
  auto roots = extra_roots(std::getenv("ORU_EXTRA_CA_FILE"));
  if (!roots) {
    return tl::make_unexpected(roots.error());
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
  if (*roots) {
    builder.extra_root_certificate(std::move(**roots));
  }
  auto built = std::move(builder).build();
  if (!built) {
    return tl::make_unexpected(sdk_err(built.error()));
  }
  return std::move(*built);
}

}  // namespace oru
