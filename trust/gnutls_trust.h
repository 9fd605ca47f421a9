// gnutls_trust.h: peer verification for GnuTLS clients (the QUIC source): credentials that
// trust the built-in roots plus SSL_CERT_FILE, and a per-session check of the chain and of
// the server's host name or IP address. GnuTLS checks nothing unless asked, so every client
// session must call expect_gnutls_peer.
//
//   auto credentials = tallyglass::trust::GnutlsCredentials::shared();   // for each connection
//   if (!credentials) return Error::wrap("TLS set-up failed", credentials.error());
//   gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, (*credentials)->get());
//   if (auto r = tallyglass::trust::expect_gnutls_peer(session, host); !r) ...
//   // a certificate that does not verify fails the handshake
#pragma once

#include "base/error.h"

#include <memory>
#include <optional>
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

  // shared gives credentials with the trust in force now: the built-in roots and what
  // SSL_CERT_FILE holds at this moment. Parsing the built-in roots is the costly part of a
  // connection's set-up, so the credentials of the last load are handed out again while
  // SSL_CERT_FILE is unset as it was then, or names a file with exactly the same bytes;
  // anything else (another path's contents, a file rewritten in place) loads afresh. The file
  // is read on every call, so a change is in force from the next connection on. Errors as
  // create(), never cached. Safe from any thread: the credentials are never changed once
  // loaded, and GnuTLS allows sessions on several threads to read the same credentials.
  [[nodiscard]] static Result<std::shared_ptr<const GnutlsCredentials>> shared();

  gnutls_certificate_credentials_t get() const { return credentials_.get(); }

 private:
  struct Free {
    void operator()(gnutls_certificate_credentials_t credentials) const;
  };
  // Extra is what SSL_CERT_FILE names at one moment (defined with the loading code).
  struct Extra;
  static Result<GnutlsCredentials> load(const std::optional<Extra>& extra);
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
