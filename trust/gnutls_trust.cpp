/*
 * Prepares GnuTLS to authenticate a server. GnutlsCredentials::create gathers the trust anchors
 * into an owned credentials object, and expect_gnutls_peer tells one session which name or address
 * the certificate must carry. Both must be in place before the handshake, where the verification
 * takes place.
 */
#include "trust/gnutls_trust.h"

#include "trust/openssl_trust.h"
#include "trust/root_certificates.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace tallyglass::trust {
namespace {

Error gnutls_failure(const std::string& step, int code) {
  return Error(step + ": " + gnutls_strerror(code));
}

}  // namespace

void GnutlsCredentials::Free::operator()(gnutls_certificate_credentials_t credentials) const {
  gnutls_certificate_free_credentials(credentials);
}

Result<GnutlsCredentials> GnutlsCredentials::create() {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) {
    return gnutls_failure("cannot allocate TLS credentials", rc);
  }
  // Ownership is taken at once, so the early returns below free the credentials.
  GnutlsCredentials credentials(raw);

  std::string_view bundle = builtin_root_certificates();
  // gnutls_datum_t has a non-const pointer, hence the const_cast; the bundle is only input here.
  // The length is passed explicitly, so no terminating zero is needed.
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(bundle.data())),
                       static_cast<unsigned int>(bundle.size())};
  // The result is a count of certificates, or negative on error. Zero is no GnuTLS error, so it is
  // tested separately; otherwise an unreadable bundle would leave nothing to trust.
  int added = gnutls_certificate_set_x509_trust_mem(raw, &datum, GNUTLS_X509_FMT_PEM);
  if (added < 0) return gnutls_failure("cannot load the built-in root certificates", added);
  if (added == 0) return Error("no built-in root certificates could be read");

  if (auto extra = extra_certificate_file()) {
    int count = gnutls_certificate_set_x509_trust_file(raw, extra->c_str(), GNUTLS_X509_FMT_PEM);
    if (count < 0) return gnutls_failure("cannot load certificates from " + *extra, count);
    if (count == 0) return Error("cannot load certificates from " + *extra + ": no certificate found");
  }
  return credentials;
}

Result<void> expect_gnutls_peer(gnutls_session_t session, const std::string& host) {
  if (!is_ip_address(host)) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size()); rc < 0) {
      return gnutls_failure("TLS set-up failed", rc);
    }
  }
  // With an address as the name, GnuTLS matches the certificate's IP address entries.
  gnutls_session_set_verify_cert(session, host.c_str(), 0);
  return {};
}

}  // namespace tallyglass::trust
