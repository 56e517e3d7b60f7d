#pragma once
// What a handshake's certificate check saw, kept so that a refused
// certificate can be named: whose it was, who issued it, until when it held,
// and which host names it carries.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keltram_sdk::transport {

struct TlsVerdict {
  int error = 0;  // OpenSSL's X509_V_ERR_* for the first certificate refused; 0 when none was
  int depth = 0;  // that certificate's place in the chain, 0 for the server's own
  std::string subject;
  std::string issuer;
  std::string not_before;  // "YYYY-MM-DD HH:MM:SS UTC"
  std::string not_after;
  std::vector<std::string> server_names;  // the server certificate's DNS names and addresses (its CN when none)
  bool server_seen = false;
};

// Makes every handshake of `ssl_ctx` (an SSL_CTX) record into `verdict`; its
// decisions stay OpenSSL's. False when OpenSSL cannot hold the record.
bool record_verification(void* ssl_ctx, const std::shared_ptr<TlsVerdict>& verdict);

// A failure text that names the cause of a refused certificate, for a
// connection to `host`; none when the verdict does not explain the refusal.
// `curl_text` is libcurl's own description of it.
std::optional<std::string> describe_refusal(const TlsVerdict& verdict, std::string_view host,
                                            std::string_view curl_text);

// libcurl's text for a handshake answered by something that is not TLS, with
// the way out; none for any other text.
std::optional<std::string> describe_plain_answer(std::string_view curl_text);

}  // namespace keltram_sdk::transport
