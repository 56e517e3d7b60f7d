#pragma once
// Throw-away TLS identities for tests of certificate checking.
#include <string>
#include <vector>

namespace testing_support {

// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed certificate, usable as its own root, whose subject
// alternative names are `dns_names` and `ip_addresses`; throws on failure.
TlsIdentity make_self_signed(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses);

}  // namespace testing_support
