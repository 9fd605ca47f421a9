// gnutls_trust.h: peer verification for GnuTLS clients (the QUIC source): credentials that
// trust the built-in roots plus SSL_CERT_FILE, and a per-session check of the chain and of
// the server's host name or IP address. GnuTLS checks nothing unless asked, so every client
// session must call expect_gnutls_peer.
//
//   auto credentials = tallyglass::trust::GnutlsCredentials::create();   // once per connection
//   if (!credentials) return Error::wrap("TLS set-up failed", credentials.error());
//   gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->get());
//   if (auto r = tallyglass::trust::expect_gnutls_peer(session, host); !r) ...
//   // a certificate that does not verify fails the handshake
#pragma once

#include "base/error.h"

#include <memory>
#include <string>

using gnutls_session_t = struct gnutls_session_int*;
using gnutls_certificate_credentials_t = struct gnutls_certificate_credentials_st*;

namespace tallyglass::trust {

// GnutlsCredentials owns certificate credentials holding the trust anchors; move-only.
// The credentials must outlive every session they are set on.
class GnutlsCredentials {
 public:
  // create loads the built-in roots and the SSL_CERT_FILE certificates. Errors name the step
  // and GnuTLS's text ("cannot load certificates from <path>: <reason>").
  [[nodiscard]] static Result<GnutlsCredentials> create();

  gnutls_certificate_credentials_t get() const { return credentials_.get(); }

 private:
  struct Free {
    void operator()(gnutls_certificate_credentials_t credentials) const;
  };
  explicit GnutlsCredentials(gnutls_certificate_credentials_t credentials)
      : credentials_(credentials) {}
  std::unique_ptr<struct gnutls_certificate_credentials_st, Free> credentials_;
};

// expect_gnutls_peer makes the handshake of `session` verify the chain against the session's
// credentials and the certificate against `host`: its IP address when `host` is one (IPv6
// without brackets), else its DNS name. For a name it also sends server name indication
// (never for an address).
[[nodiscard]] Result<void> expect_gnutls_peer(gnutls_session_t session, const std::string& host);

}  // namespace tallyglass::trust
