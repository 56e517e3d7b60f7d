// Writes a C++ source that defines a RootIndex (sdk/src/wire/curl/roots.hpp)
// holding every certificate of the given PEM bundles: DER bytes sorted by
// OpenSSL's hash of the subject, so that a handshake can find and parse only
// the issuer it asks for.
//
//   index_roots OUTPUT NAME BUNDLE...
//
// A bundle that holds anything OpenSSL cannot read fails the build: a root
// silently left out would be a site silently refused.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Root {
  std::uint32_t subject_hash = 0;
  std::string der;
  std::string subject;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "index_roots: %s\n", what.c_str());
  std::exit(1);
}

void read_bundle(const char* path, std::vector<Root>& roots) {
  BIO* bio = BIO_new_file(path, "r");
  if (bio == nullptr) {
    fail(std::string("cannot open ") + path);
  }
  const std::size_t before = roots.size();
  for (;;) {
    ERR_clear_error();
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      const unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        break;  // the end of the bundle
      }
      fail(std::string("a certificate of ") + path + " cannot be read");
    }
    Root root;
    int ok = 0;
    root.subject_hash =
        static_cast<std::uint32_t>(X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok));
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    if (!ok || size <= 0) {
      fail(std::string("cannot index a certificate of ") + path);
    }
    root.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    root.subject = subject != nullptr ? subject : "";
    OPENSSL_free(subject);
    X509_free(cert);
    roots.push_back(std::move(root));
  }
  BIO_free(bio);
  if (roots.size() == before) {
    fail(std::string("no certificate in ") + path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fail("usage: index_roots OUTPUT NAME BUNDLE...");
  }
  std::vector<Root> roots;
  for (int i = 3; i < argc; ++i) {
    read_bundle(argv[i], roots);
  }
  std::sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) {
    return std::tie(a.subject_hash, a.der) < std::tie(b.subject_hash, b.der);
  });
  roots.erase(std::unique(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return a.der == b.der; }),
              roots.end());

  const std::string name = argv[2];
  const std::string temporary = std::string(argv[1]) + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << "// Generated at build time by index_roots from";
  for (int i = 3; i < argc; ++i) {
    out << ' ' << argv[i];
  }
  out << "; do not edit.\n#include \"wire/curl/roots.hpp\"\n\nnamespace keltram_sdk::transport {\n\nnamespace {\n\n";
  out << "const unsigned char DER[] = {";
  std::size_t column = 0;
  for (const Root& root : roots) {
    for (unsigned char byte : root.der) {
      out << (column++ % 24 == 0 ? "\n" : "") << static_cast<unsigned>(byte) << ',';
    }
  }
  out << "\n};\n\nconst RootEntry ENTRIES[] = {\n";
  std::size_t offset = 0;
  for (const Root& root : roots) {
    std::string comment = root.subject;
    std::replace(comment.begin(), comment.end(), '*', '.');  // no "*/" inside the comment
    std::replace(comment.begin(), comment.end(), '\\', '/');
    out << "    {0x" << std::hex << root.subject_hash << std::dec << "u, " << offset << "u, " << root.der.size()
        << "u},  /* " << comment << " */\n";
    offset += root.der.size();
  }
  out << "};\n\n}  // namespace\n\nextern const RootIndex " << name << ";\nconst RootIndex " << name << "{ENTRIES, "
      << roots.size() << "u, DER};\n\n}  // namespace keltram_sdk::transport\n";
  out.close();
  if (!out || std::rename(temporary.c_str(), argv[1]) != 0) {
    fail(std::string("cannot write ") + argv[1]);
  }
  return 0;
}
