/*
 * Records why OpenSSL turned a certificate down and puts it into a sentence for the user.
 * record_verification hangs a shared TlsVerdict on the SSL_CTX and installs on_verify, which fills
 * it during the handshake without changing the outcome. Afterwards describe_refusal turns the
 * recorded error, depth, names and dates into text, or returns nothing when it has no wording for
 * the case. describe_plain_answer works from libcurl's message alone.
 */
#include "wire/curl/verdict.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <fmt/format.h>

namespace keltram_sdk::transport {

namespace {

// "CN=…, O=…": most specific first, UTF-8 kept.
std::string name_text(const X509_NAME* name) {
  if (name == nullptr) {
    return {};
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    return {};
  }
  // The separator is a field of several bits, so RFC 2253's is cleared before the spaced one is
  // set; or-ing both would select a different style. With ESC_MSB removed, a letter such as é is
  // not printed as escaped bytes.
  constexpr unsigned long FLAGS = ((XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK & ~ASN1_STRFLGS_ESC_MSB) |
                                   XN_FLAG_SEP_CPLUS_SPC | ASN1_STRFLGS_UTF8_CONVERT);
  std::string text;
  if (X509_NAME_print_ex(bio, name, 0, FLAGS) >= 0) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // Copied before BIO_free, because data points into the BIO's own buffer.
    text.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  return text;
}

std::string time_text(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    return "an unreadable date";
  }
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::vector<std::string> host_names(X509* cert) {
  std::vector<std::string> names;
  auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // The null test sits in the loop condition, since a certificate without alternative names gives
  // a null alt.
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alt, i);
    if (entry->type == GEN_DNS) {
      const ASN1_STRING* dns = entry->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_STRING* ip = entry->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      const int length = ASN1_STRING_length(ip);
      const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
      if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) {
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(alt);
  if (names.empty()) {
    // Without alternative names, the common name is what older checks read.
    const X509_NAME* subject = X509_get_subject_name(cert);
    // The search resumes after the index passed in, so -1 starts at the first entry and a negative
    // result ends the loop.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
      const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                         static_cast<std::size_t>(ASN1_STRING_length(cn)));
    }
  }
  return names;
}

// The SSL_CTX's own slot for its verdict: a shared_ptr on the heap, freed
// with the context, so a late handshake can never write to a finished exchange.
void free_slot(void*, void* slot, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<TlsVerdict>*>(slot);
}

int slot_index() {
  // Reserved once per process, so storing and reading a verdict use the same index; it is negative
  // if OpenSSL could not reserve one.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_slot);
  return index;
}

// OpenSSL calls this as it checks the chain, with ok at 0 for a failed check. ok is returned as it
// came, so recording neither accepts nor rejects anything.
int on_verify(int ok, X509_STORE_CTX* store) {
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const SSL_CTX* ctx = ssl != nullptr ? SSL_get_SSL_CTX(ssl) : nullptr;
  auto* slot =
      ctx != nullptr ? static_cast<std::shared_ptr<TlsVerdict>*>(SSL_CTX_get_ex_data(ctx, slot_index())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (slot == nullptr || *slot == nullptr || cert == nullptr) {
    return ok;
  }
  TlsVerdict& verdict = **slot;
  const int depth = X509_STORE_CTX_get_error_depth(store);
  // Depth 0 is the server's own certificate. Its names are kept even when the chain is good,
  // because a host name mismatch is found later.
  if (depth == 0 && !verdict.server_seen) {
    verdict.server_seen = true;
    verdict.server_names = host_names(cert);
  }
  // The first failure is the one kept; later ones do not replace it.
  if (ok == 0 && verdict.error == 0) {
    verdict.error = X509_STORE_CTX_get_error(store);
    verdict.depth = depth;
    verdict.subject = name_text(X509_get_subject_name(cert));
    verdict.issuer = name_text(X509_get_issuer_name(cert));
    verdict.not_before = time_text(X509_get0_notBefore(cert));
    verdict.not_after = time_text(X509_get0_notAfter(cert));
  }
  return ok;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

}  // namespace

bool record_verification(void* ssl_ctx, const std::shared_ptr<TlsVerdict>& verdict) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (slot_index() < 0) {
    return false;
  }
  // The context owns this heap copy once it is stored, and free_slot deletes it; if storing fails,
  // it must be deleted here.
  auto* slot = new std::shared_ptr<TlsVerdict>(verdict);
  if (SSL_CTX_set_ex_data(ctx, slot_index(), slot) != 1) {
    delete slot;
    return false;
  }
  *verdict = TlsVerdict{};
  // The mode libcurl chose stays; only a recorder is added.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &on_verify);
  return true;
}

std::optional<std::string> describe_refusal(const TlsVerdict& verdict, std::string_view host,
                                            std::string_view curl_text) {
  const std::string whose = verdict.depth == 0
                                ? "the gateway's certificate"
                                : fmt::format("the certificate {} in the gateway's chain", verdict.subject);
  switch (verdict.error) {
    case 0:
      // libcurl checks the host name itself, once the chain was accepted.
      if (verdict.server_seen && curl_text.find("target host name") != std::string_view::npos) {
        if (verdict.server_names.empty()) {
          return fmt::format("the gateway's certificate names no host, so not {}", host);
        }
        return fmt::format("the gateway's certificate is for {}, not for {}", joined(verdict.server_names), host);
      }
      return std::nullopt;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      // A self-signed certificate is its own issuer, so the name shown is then its own.
      return fmt::format("the gateway's certificate was issued by {}, which is not a trusted root", verdict.issuer);
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      // Only a chain that reached a trusted certificate gets this far: an
      // extra root that is no authority, and so vouches for itself alone.
      if (verdict.depth == 1) {
        // Depth 1 is the direct issuer of the server's certificate, so its subject is the issuer
        // to name.
        return fmt::format("the gateway's certificate was issued by {}, which is not a certificate authority",
                           verdict.subject);
      }
      return fmt::format("the gateway's chain holds {}, which is not a certificate authority", verdict.subject);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return fmt::format("{} expired on {}", whose, verdict.not_after);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format("{} is not valid before {}", whose, verdict.not_before);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("the gateway's certificate is for {}, not for {}", joined(verdict.server_names), host);
    default:
      // This error has no wording here, so the caller gets nothing rather than a guess.
      return std::nullopt;
  }
}

std::optional<std::string> describe_plain_answer(std::string_view curl_text) {
  // OpenSSL's reason when the first bytes back are no TLS record: an
  // https:// origin whose server speaks plain HTTP, as a local one may.
  if (curl_text.find("wrong version number") == std::string_view::npos) {
    return std::nullopt;
  }
  // libcurl's text comes first, so the underlying reason stays readable before the hint.
  return fmt::format("{}; the server did not answer in TLS: a local gateway without TLS is reached with http://",
                     curl_text);
}

}  // namespace keltram_sdk::transport
