#include "wire/curl/roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>

namespace keltram_sdk::transport {

namespace {

// OpenSSL asks a store's lookups for a certificate by subject when none in
// the store has it: as the issuer of the next certificate of a chain, or to
// see whether the top of a chain is trusted. Every root of the index with
// that subject goes into the store, so the store's own checks (signature,
// key identifiers, validity, purpose) judge it as they judge any root.
int find_in_index(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  const auto* index = static_cast<const RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || index == nullptr || store == nullptr) {
    return 0;
  }
  int ok = 0;
  const auto hash = static_cast<std::uint32_t>(X509_NAME_hash_ex(name, nullptr, nullptr, &ok));
  if (!ok) {
    return 0;
  }
  bool added = false;
  for (const RootEntry& entry : index->with_subject_hash(hash)) {
    const unsigned char* der = index->der + entry.offset;
    X509* root = d2i_X509(nullptr, &der, static_cast<long>(entry.size));
    if (root == nullptr) {
      continue;
    }
    // Hashes can collide; only the very name asked for may answer.
    if (X509_NAME_cmp(X509_get_subject_name(root), name) == 0 && X509_STORE_add_cert(store, root) == 1) {
      added = true;
    }
    X509_free(root);
  }
  if (!added) {
    ERR_clear_error();
    return 0;
  }
  // Answered with the store's own certificate. The caller takes a reference
  // of its own to what it is given, so the one X509_OBJECT_set1_X509 took is
  // dropped again (as OpenSSL's own store lookup does).
  int answered = 0;
  if (X509_STORE_lock(store) == 1) {
    X509_OBJECT* stored = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = stored != nullptr ? X509_OBJECT_get0_X509(stored) : nullptr;
    if (cert != nullptr && X509_OBJECT_set1_X509(found, cert) == 1) {
      X509_free(cert);
      answered = 1;
    }
    X509_STORE_unlock(store);
  }
  return answered;
}

// One method for the whole process; every store gets its own lookup of it.
X509_LOOKUP_METHOD* index_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("keltram compiled-in roots");
    if (m != nullptr && X509_LOOKUP_meth_set_get_by_subject(m, &find_in_index) != 1) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

}  // namespace

std::span<const RootEntry> RootIndex::with_subject_hash(std::uint32_t hash) const {
  const std::span<const RootEntry> all(entries, count);
  const auto [first, last] =
      std::equal_range(all.begin(), all.end(), RootEntry{hash, 0, 0},
                       [](const RootEntry& a, const RootEntry& b) { return a.subject_hash < b.subject_hash; });
  return {first, last};
}

std::shared_ptr<const TrustedRoots> TrustedRoots::of(const RootIndex& index) {
  return std::shared_ptr<const TrustedRoots>(new TrustedRoots(index));
}

std::shared_ptr<const TrustedRoots> TrustedRoots::compiled_in() {
  static const std::shared_ptr<const TrustedRoots> roots = of(PUBLIC_ROOTS);
  return roots;
}

tl::expected<std::shared_ptr<const TrustedRoots>, std::string> TrustedRoots::with_extra(const RootIndex& index,
                                                                                        std::string_view extra_pem) {
  if (extra_pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return tl::make_unexpected(std::string("the extra root certificate is too large to read"));
  }
  std::shared_ptr<TrustedRoots> roots(new TrustedRoots(index));
  if (!extra_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(extra_pem.data(), static_cast<int>(extra_pem.size()));
    if (bio == nullptr) {
      return tl::make_unexpected(std::string("out of memory"));
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      roots->extra_.push_back(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
  }
  if (roots->extra_.empty()) {
    return tl::make_unexpected(std::string("the extra root certificate holds no readable PEM certificate"));
  }
  return roots;
}

TrustedRoots::~TrustedRoots() {
  for (X509* cert : extra_) {
    X509_free(cert);
  }
}

CURLcode TrustedRoots::install(CURL*, void* ssl_ctx, void* self) {
  const auto& roots = *static_cast<const TrustedRoots*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  X509_LOOKUP_METHOD* method = index_method();
  if (store == nullptr || method == nullptr) {
    return CURLE_OUT_OF_MEMORY;
  }
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, const_cast<RootIndex*>(&roots.index_)) != 1) {
    return CURLE_OUT_OF_MEMORY;
  }
  for (X509* cert : roots.extra_) {
    if (X509_STORE_add_cert(store, cert) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

}  // namespace keltram_sdk::transport
