#pragma once
// The roots trusted for HTTPS. The public authorities are compiled in as an
// index of DER certificates by subject, and a handshake parses only the one
// its chain names as issuer: parsing all of them costs more than the rest of
// a request. The system's store and SSL_CERT_FILE are never consulted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <openssl/types.h>
#include <tl/expected.hpp>

namespace keltram_sdk::transport {

// One root: OpenSSL's hash of its subject (X509_NAME_hash_ex, as in a
// hashed certificate folder) and where its DER bytes lie.
struct RootEntry {
  std::uint32_t subject_hash = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// Roots sorted by subject hash, then by their bytes; made by sdk/tools/index_roots.
struct RootIndex {
  const RootEntry* entries = nullptr;
  std::size_t count = 0;
  const unsigned char* der = nullptr;

  // The roots whose subject hashes to `hash`: usually one, none for a stranger.
  std::span<const RootEntry> with_subject_hash(std::uint32_t hash) const;
};

// The public authorities of the build machine's bundle (ORU_CA_BUNDLE).
extern const RootIndex PUBLIC_ROOTS;

// What one transport trusts: an index and the extra roots given to the builder.
class TrustedRoots {
 public:
  // The roots of `index` alone.
  static std::shared_ptr<const TrustedRoots> of(const RootIndex& index);
  // The compiled-in authorities alone, made once.
  static std::shared_ptr<const TrustedRoots> compiled_in();
  // The roots of `index` and every certificate of `extra_pem`; fails when it
  // holds no readable certificate.
  static tl::expected<std::shared_ptr<const TrustedRoots>, std::string> with_extra(const RootIndex& index,
                                                                                   std::string_view extra_pem);
  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // libcurl's CURLOPT_SSL_CTX_FUNCTION, with a TrustedRoots as `self`: gives
  // the connection's certificate store the index lookup and the extra roots.
  static CURLcode install(CURL* easy, void* ssl_ctx, void* self);

 private:
  explicit TrustedRoots(const RootIndex& index) : index_(index) {}
  const RootIndex& index_;
  std::vector<X509*> extra_;
};

}  // namespace keltram_sdk::transport
