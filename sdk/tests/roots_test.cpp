// The compiled-in roots: the index holds its bundles whole, and a handshake
// trusts a chain to one of them, or to the extra root, and nothing else.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/process.hpp>
#include <testing/tls_identity.hpp>

#include "support.hpp"
#include "wire/curl/transport.hpp"

namespace keltram_sdk::transport {
// The public roots and the test root (testing/fixtures/test_root.pem), indexed for these tests only.
extern const RootIndex TEST_ROOTS;
}  // namespace keltram_sdk::transport

namespace keltram_sdk {
namespace {

using testing_support::Answer;
using testing_support::FakeGateway;
using testing_support::TlsIdentity;
using transport::PUBLIC_ROOTS;
using transport::RootIndex;
using transport::TEST_ROOTS;

// An empty list gives no parts, and a colon at the very end adds no empty one, since getline finds
// nothing left to read.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> parts;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ':');) {
    parts.push_back(part);
  }
  return parts;
}

// Every certificate of `pem`, as DER.
std::vector<std::string> der_of(const std::string& pem) {
  std::vector<std::string> all;
  // The BIO reads straight from `pem`'s memory without copying it, so `pem` must stay alive and
  // unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // A null return ends the loop, at the end of the input as well as at a block that does not
  // parse; the size checks in the index test catch a bundle that yields too little.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer itself, which makes the OPENSSL_free below
    // this function's duty.
    const int size = i2d_X509(cert, &der);
    all.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an error in the thread's OpenSSL queue; left there, it
  // could be taken for the failure of a later TLS call.
  ERR_clear_error();
  return all;
}

// Computes the key that `with_subject_hash` is looked up by. d2i_X509 moves the pointer it is
// given, hence the separate `p`.
std::uint32_t subject_hash_of(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  int ok = 0;
  const auto hash = static_cast<std::uint32_t>(X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok));
  X509_free(cert);
  return hash;
}

// All certificates lie in one DER block, and an entry is a slice of it; the copy can be compared
// with what `der_of` returns.
std::string der_at(const RootIndex& index, const transport::RootEntry& entry) {
  return std::string(reinterpret_cast<const char*>(index.der + entry.offset), entry.size);
}

// Merges the bundles into one sorted list without duplicates, then compares both ways: every
// certificate must be found in the index, and the equal counts leave no room for an entry that
// comes from no bundle.
TEST(RootIndex, HoldsEveryRootOfItsBundlesFoundBySubject) {
  struct Case {
    const char* what;
    const RootIndex& index;
    std::string bundles;
  };
  // The bundle macros hold file paths joined by colons. ORU_TEST_ROOT is a path without its
  // extension, so ".pem" is added here and `test_root` adds ".key" for the private key.
  const Case cases[] = {{"public", PUBLIC_ROOTS, ORU_PUBLIC_BUNDLES},
                        {"test", TEST_ROOTS, std::string(ORU_PUBLIC_BUNDLES) + ":" + ORU_TEST_ROOT + ".pem"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> bundle;
    for (const std::string& file : split(c.bundles)) {
      for (std::string& der : der_of(testing_support::read_file(file))) {
        bundle.push_back(std::move(der));
      }
    }
    // A root may occur in several bundles but is counted once in the index. std::unique drops only
    // equal neighbours, so the sort has to come first.
    std::sort(bundle.begin(), bundle.end());
    bundle.erase(std::unique(bundle.begin(), bundle.end()), bundle.end());
    // Guards against bundles that read as empty or nearly so: with no certificates the loop below
    // would check nothing and pass.
    ASSERT_GT(bundle.size(), 100u);
    EXPECT_EQ(c.index.count, bundle.size());
    for (const std::string& der : bundle) {
      bool found = false;
      // Different subjects can share a 32-bit hash, and one subject can have several certificates,
      // so each candidate is compared byte for byte.
      for (const auto& entry : c.index.with_subject_hash(subject_hash_of(der))) {
        found = found || der_at(c.index, entry) == der;
      }
      EXPECT_TRUE(found) << "a root of the bundle is missing from the index";
    }
  }
  EXPECT_EQ(TEST_ROOTS.count, PUBLIC_ROOTS.count + 1);
}

// The subject of a certificate, as DER: a look-alike takes it with a key of its own.
std::string subject_of(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  unsigned char* name = nullptr;
  const int size = i2d_X509_NAME(X509_get_subject_name(cert), &name);
  std::string subject(reinterpret_cast<const char*>(name), static_cast<std::size_t>(size));
  OPENSSL_free(name);
  X509_free(cert);
  return subject;
}

// The subject of the first certificate of `identity`, as failures show it: "CN=…, O=…".
std::string name_of(const TlsIdentity& identity) {
  BIO* bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  // Starts from the RFC 2253 form, which prints the last name part first, then swaps its
  // separators for spaced ones and leaves non-ASCII characters as UTF-8 instead of escapes. The
  // result has to match the transport's own wording, because the refusal test compares whole
  // messages.
  X509_NAME_print_ex(out, X509_get_subject_name(cert), 0,
                     (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC |
                         ASN1_STRFLGS_UTF8_CONVERT);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which has no terminating zero, so the name is copied
  // by length before BIO_free.
  const long size = BIO_get_mem_data(out, &data);
  std::string name(data, static_cast<std::size_t>(size));
  BIO_free(out);
  X509_free(cert);
  BIO_free(bio);
  return name;
}

TlsIdentity test_root() {
  return {testing_support::read_file(std::string(ORU_TEST_ROOT) + ".pem"),
          testing_support::read_file(std::string(ORU_TEST_ROOT) + ".key")};
}

// `leaf` served with the certificates of `chain` after it.
TlsIdentity served(TlsIdentity leaf, const std::vector<TlsIdentity>& chain = {}) {
  for (const TlsIdentity& c : chain) {
    leaf.cert_pem += c.cert_pem;
  }
  return leaf;
}

// What the client trusts in one case. A default-made value means the public roots alone, and an
// empty `extra_root_pem` means no extra root.
struct Trust {
  const RootIndex* index = &PUBLIC_ROOTS;
  std::string extra_root_pem;
};

// One request to a gateway serving `server`; nothing may reach a gateway that was refused.
Result<RawResponse> post_over_tls(const TlsIdentity& server, const Trust& trust) {
  FakeGateway gateway(server);
  gateway.set_default(Answer::json(200, "{}"));
  transport::Settings settings;
  if (trust.extra_root_pem.empty()) {
    settings.roots = transport::TrustedRoots::of(*trust.index);
  } else {
    auto roots = transport::TrustedRoots::with_extra(*trust.index, trust.extra_root_pem);
    // This function returns a value, so ASSERT cannot be used; a root that fails to load is
    // recorded as a failure and `roots` is left null.
    EXPECT_TRUE(roots) << roots.error();
    settings.roots = roots ? *roots : nullptr;
  }
  // Moving `settings` out of the lambda works because `client_of` calls it exactly once.
  auto result = test::post(test::client_of(gateway, [&](ClientBuilder& b) {
    b.transport(std::make_shared<transport::CurlTransport>(std::move(settings)));
  }));
  // The gateway answers 200 to everything, so a success must have cost exactly one request, while
  // a refusal has to come before any request is sent.
  if (result) {
    EXPECT_EQ(gateway.request_count(), 1u);
  } else {
    EXPECT_EQ(gateway.request_count(), 0u) << "a request went out over a refused connection";
  }
  return result;
}

TEST(Roots, AChainToACompiledInOrExtraRootIsAccepted) {
  const TlsIdentity root = test_root();
  const TlsIdentity intermediate = testing_support::make_issued(root, {}, {});
  struct Case {
    const char* what;
    TlsIdentity server;
    Trust trust;
  };
  const Case cases[] = {
      {"issued by a compiled-in root", testing_support::make_issued(root, {}, {"127.0.0.1"}), {&TEST_ROOTS, ""}},
      {"through an intermediate the server sends",
       served(testing_support::make_issued(intermediate, {}, {"127.0.0.1"}), {intermediate}),
       {&TEST_ROOTS, ""}},
      {"issued by the extra root",
       testing_support::make_issued(root, {}, {"127.0.0.1"}),
       {&PUBLIC_ROOTS, root.cert_pem}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(test::text_of(post_over_tls(c.server, c.trust)), "ok: {}");
  }
}

TEST(Roots, RefusesWhatDoesNotChainToATrustedRootForThisHost) {
  const TlsIdentity root = test_root();
  // Takes the subject of the first public root but a key of its own, so a check that matched
  // issuers by name only would accept its leaves.
  const TlsIdentity look_alike =
      testing_support::make_authority(subject_of(der_at(PUBLIC_ROOTS, PUBLIC_ROOTS.entries[0])));
  const TlsIdentity look_alike_leaf = testing_support::make_issued(look_alike, {}, {"127.0.0.1"});
  const TlsIdentity test_root_look_alike = testing_support::make_authority(subject_of(der_of(root.cert_pem).at(0)));
  struct Case {
    const char* what;
    TlsIdentity server;
    Trust trust;
    std::optional<std::string> text;  // the failure's whole text, where it is stable
  };
  // The expected issuer is the look-alike even when it is sent along: it signed itself, so the
  // chain still ends at that name.
  const auto not_trusted = [](const TlsIdentity& issuer) {
    return fmt::format("oru: http error: the gateway's certificate was issued by {}, which is not a trusted root",
                       name_of(issuer));
  };
  const Case cases[] = {
      {"issued by a public root's look-alike", look_alike_leaf, {}, not_trusted(look_alike)},
      {"the look-alike sent along", served(look_alike_leaf, {look_alike}), {}, not_trusted(look_alike)},
      // Without a key identifier to rule it out, the compiled-in root of that
      // name is tried and its key refuses the signature; libcurl then names the
      // first error OpenSSL queued, whose text changes with OpenSSL's version.
      {"issued by the test root's look-alike",
       testing_support::make_issued(test_root_look_alike, {}, {"127.0.0.1"}, false),
       {&TEST_ROOTS, ""},
       std::nullopt},
      {"made out to another host",
       testing_support::make_issued(root, {"gateway.test"}, {}),
       {&TEST_ROOTS, ""},
       "oru: http error: the gateway's certificate is for gateway.test, not for 127.0.0.1"},
      {"issued by a root not compiled in",
       testing_support::make_issued(root, {}, {"127.0.0.1"}),
       {},
       "oru: http error: the gateway's certificate was issued by CN=zelto-oru test root, O=zelto-oru tests, which is "
       "not a trusted root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refused = post_over_tls(c.server, c.trust);
    // Stops here on an accepted connection, since the lines below read an error that would not
    // exist.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<Error::Http>(refused.error().value)) << test::text_of(refused);
    if (c.text) {
      EXPECT_EQ(test::text_of(refused), *c.text);
    }
  }
}

}  // namespace
}  // namespace keltram_sdk
