/*
 * Creates short-lived X.509 certificates with P-256 keys and returns each with its private key as
 * PEM text. Each maker starts from a fresh key and certificate, fills in names and extensions, and
 * signs last, because the signature covers all that went before. The result of one maker can serve
 * as issuer for the next, which is how chains are built. Failures of the checked OpenSSL steps
 * surface as exceptions.
 */
#include <testing/tls_identity.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <random>
#include <utility>
#include <stdexcept>

namespace testing_support {

namespace {

// The free function is a template argument, so the deleter holds no state and the smart pointer
// needs no stored function pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test identity: ") + what);
  }
}

// The context lets OpenSSL derive values: "hash" is computed from the public key of cert, and
// "keyid:always" is taken from the issuer's key identifier. The public key must therefore be set
// before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is freed here, before the check can throw.
  X509_EXTENSION_free(ext);
  check(ok == 1, "add extension");
}

std::string pem_of(Bio& bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The pointer refers to memory owned by the BIO, so the bytes are copied out before it is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string subject_alt_names(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  std::string san;
  for (const auto& dns : dns_names) {
    san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const auto& ip : ip_addresses) {
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  return san;
}

// A fresh key and an unsigned certificate valid from an hour ago for a day.
std::pair<Key, Cert> fresh() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions are stored counting from zero, so 2 means X.509 v3, the version that permits
  // extensions.
  X509_set_version(cert.get(), 2);
  // The mask clears the top bit, keeping the serial non-negative and within a 32-bit long.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  return {std::move(key), std::move(cert)};
}

// The subject name returned belongs to the certificate, so the entry is added in place. A length
// of -1 makes OpenSSL measure the string itself.
void set_common_name(X509* cert, const char* name) {
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
}

// The signer may be another party's key, while key is the certificate's own and is the one
// exported, unencrypted. Changes to the certificate after this call would invalidate the
// signature.
TlsIdentity sign(Cert& cert, EVP_PKEY* signer, const Key& key) {
  check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "sign");
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "write certificate");
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return TlsIdentity{pem_of(cert_bio), pem_of(key_bio)};
}

}  // namespace

TlsIdentity make_self_signed(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  auto [key, cert] = fresh();
  set_common_name(cert.get(), "fake gateway");
  // Copies the name as it stands now, so the subject has to be set first. Equal subject and issuer
  // mark the certificate as self-issued.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // digitalSignature covers the TLS handshake, and keyCertSign fits a certificate that is its own
  // issuer.
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  const std::string san = subject_alt_names(dns_names, ip_addresses);
  if (!san.empty()) {
    add_extension(cert.get(), cert.get(), NID_subject_alt_name, san);
  }
  return sign(cert, key.get(), key);
}

// A given subject_der replaces the default name, which makes it possible to have two authorities
// with one subject but different keys.
TlsIdentity make_authority(const std::string& subject_der) {
  auto [key, cert] = fresh();
  if (subject_der.empty()) {
    set_common_name(cert.get(), "test authority");
  } else {
    // d2i_X509_NAME advances the pointer it is given, so it works on a local one.
    const auto* der = reinterpret_cast<const unsigned char*>(subject_der.data());
    X509_NAME* name = d2i_X509_NAME(nullptr, &der, static_cast<long>(subject_der.size()));
    check(name != nullptr, "subject");
    X509_set_subject_name(cert.get(), name);
    // The certificate took its own copy of the name, so this one is released.
    X509_NAME_free(name);
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  return sign(cert, key.get(), key);
}

namespace {

// Empty name lists select an intermediate authority that can sign further certificates; at least
// one name selects a server certificate.
TlsIdentity issue(const TlsIdentity& issuer, const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ip_addresses, bool names_issuer_key, bool expired) {
  // This BIO reads the string's memory without copying it, so issuer has to stay alive while the
  // PEM is parsed.
  Bio issuer_cert_bio(BIO_new_mem_buf(issuer.cert_pem.data(), static_cast<int>(issuer.cert_pem.size())));
  Cert issuer_cert(PEM_read_bio_X509(issuer_cert_bio.get(), nullptr, nullptr, nullptr));
  Bio issuer_key_bio(BIO_new_mem_buf(issuer.key_pem.data(), static_cast<int>(issuer.key_pem.size())));
  Key issuer_key(PEM_read_bio_PrivateKey(issuer_key_bio.get(), nullptr, nullptr, nullptr));
  check(issuer_cert != nullptr && issuer_key != nullptr, "issuer");

  auto [key, cert] = fresh();
  // Replaces the one-day validity set by fresh() with a period that ended at the start of 2020.
  if (expired) {
    ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20190101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20200101000000Z");
  }
  const std::string san = subject_alt_names(dns_names, ip_addresses);
  set_common_name(cert.get(), san.empty() ? "test intermediate" : "fake gateway");
  // Verifiers link a certificate to its issuer by this name, so it must equal the issuer's
  // subject.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert.get()));
  add_extension(cert.get(), issuer_cert.get(), NID_subject_key_identifier, "hash");
  // Without this extension a verifier cannot tell from the certificate which key signed it when
  // several authorities share the issuer's name. The identifier comes from the issuer, and the
  // makers here put one in each certificate.
  if (names_issuer_key) {
    add_extension(cert.get(), issuer_cert.get(), NID_authority_key_identifier, "keyid:always");
  }
  if (san.empty()) {
    add_extension(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer_cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), issuer_cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), issuer_cert.get(), NID_subject_alt_name, san);
  }
  // The issuer's key signs, but the returned PEM holds the new key, so the result can present
  // itself or act as an issuer in turn.
  return sign(cert, issuer_key.get(), key);
}

}  // namespace

TlsIdentity make_issued(const TlsIdentity& issuer, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses, bool names_issuer_key) {
  return issue(issuer, dns_names, ip_addresses, names_issuer_key, false);
}

TlsIdentity make_expired(const TlsIdentity& issuer, const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses) {
  return issue(issuer, dns_names, ip_addresses, true, true);
}

}  // namespace testing_support
