/*
 * Loads trust anchors into an OpenSSL context, first from the built-in bundle and then from the
 * file named by the environment, and turns on peer verification. The bundle is read from memory
 * one PEM block at a time, and the loop's count tells an unreadable bundle from a normal end.
 * Failures travel back as text.
 */
#include "trust/root_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

namespace tallyglass::trust {
namespace {

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS library error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

// An unset variable and an empty one are treated alike, so setting SSL_CERT_FILE to nothing turns
// the extra file off.
std::optional<std::string> extra_certificate_file() {
  const char* path = std::getenv("SSL_CERT_FILE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

// An empty optional means success and a value is the reason for failure, so callers test for a
// value to detect an error.
std::optional<std::string> load_openssl_trust(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::string_view bundle = builtin_root_certificates();
  // The BIO reads the bundle in place without copying it, so the bundle's memory must outlive the
  // loop.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
  if (!bio) return openssl_error_text();
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A certificate already in the store is not an error.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();  // the end of the bundle reads as a "no start line" error
  if (added == 0) return std::string("no built-in root certificates could be read");

  if (auto extra = extra_certificate_file()) {
    if (X509_STORE_load_file(store, extra->c_str()) != 1) {
      return "cannot load certificates from " + *extra + ": " + openssl_error_text();
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return std::nullopt;
}

}  // namespace tallyglass::trust
