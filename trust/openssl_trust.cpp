/*
 * Sets up OpenSSL clients to verify the server they talk to. load_openssl_trust fills a context's
 * certificate store and switches verification on; the expect_openssl_peer overloads then add the
 * expected name or address, for one session or for a whole context. Both overloads go through
 * expect_host, so the matching rules are the same.
 */
#include "trust/openssl_trust.h"

#include "trust/root_certificates.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tallyglass::trust {
namespace {

// Reports the oldest queued error and drops the rest, so that leftovers do not surface in a later,
// unrelated failure.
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

Result<void> expect_host(X509_VERIFY_PARAM* param, const std::string& host) {
  // With this flag "*.example.com" still matches a host, but a pattern such as "w*.example.com"
  // does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Addresses and names are matched against different certificate entries, so the kind of host
  // decides the call. The length 0 makes OpenSSL measure the name itself.
  int ok = is_ip_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (ok != 1) return Error("TLS set-up failed: " + openssl_error_text());
  return {};
}

}  // namespace

std::optional<std::string> extra_certificate_file() {
  const char* path = std::getenv("SSL_CERT_FILE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

bool is_ip_address(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

Result<void> load_openssl_trust(SSL_CTX* ctx) {
  // The store still belongs to the context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::string_view bundle = builtin_root_certificates();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
  if (!bio) return Error(openssl_error_text());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A certificate already in the store is not an error.
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference to a certificate it adds, so the one returned by the PEM
    // reader is released here.
    X509_free(cert);
    // Counts certificates read, not store entries: a duplicate counts too. Zero therefore means
    // the bundle held nothing readable.
    ++added;
  }
  ERR_clear_error();  // the end of the bundle reads as a "no start line" error
  if (added == 0) return Error("no built-in root certificates could be read");

  if (auto extra = extra_certificate_file()) {
    if (X509_STORE_load_file(store, extra->c_str()) != 1) {
      return Error("cannot load certificates from " + *extra + ": " + openssl_error_text());
    }
  }
  // Reached only after the anchors have loaded, so a failed call leaves the context's verify mode
  // as it was.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Result<void> expect_openssl_peer(SSL* ssl, const std::string& host) {
  if (auto r = expect_host(SSL_get0_param(ssl), host); !r) return r;
  // Server name indication is sent for host names only, never for addresses.
  if (!is_ip_address(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Error("TLS set-up failed: " + openssl_error_text());
  }
  return {};
}

// Sessions copy the context's parameters when they are created, so call this before making the
// session.
Result<void> expect_openssl_peer(SSL_CTX* ctx, const std::string& host) {
  return expect_host(SSL_CTX_get0_param(ctx), host);
}

}  // namespace tallyglass::trust
