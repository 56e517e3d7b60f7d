#pragma once
// Throw-away TLS identities for tests of certificate checking.
#include <string>
#include <vector>

namespace testing_support {

// A certificate and its private key, both PEM. A server sends every
// certificate of `cert_pem`, the first as its own and the rest as its chain.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed certificate, usable as its own root, whose subject
// alternative names are `dns_names` and `ip_addresses`; throws on failure.
TlsIdentity make_self_signed(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses);

// A fresh certificate authority, its own issuer, named `subject_der` (an
// X.509 name in DER; empty: "CN=test authority"); throws on failure.
TlsIdentity make_authority(const std::string& subject_der = {});

// A fresh certificate issued by `issuer`: a server's for the names given, or
// an intermediate authority's when both lists are empty. Without
// `names_issuer_key` it leaves out the issuer's key identifier, so a client
// can tell the issuer only by its signature. Throws on failure.
TlsIdentity make_issued(const TlsIdentity& issuer, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses, bool names_issuer_key = true);

// As make_issued, but valid only from 2019-01-01 to 2020-01-01 00:00:00 UTC.
TlsIdentity make_expired(const TlsIdentity& issuer, const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses);

}  // namespace testing_support
