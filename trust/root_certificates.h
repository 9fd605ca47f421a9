// root_certificates.h: the trust anchors of every TLS connection the program makes (wss,
// QUIC, amqps).
//
// The public root certificates are built into the binary, so a run does not depend on the
// trust store of the machine it runs on. A PEM file named by the SSL_CERT_FILE environment
// variable is trusted in addition, for private servers and tests. The peer checks built on
// these anchors are in openssl_trust.h and gnutls_trust.h.
//
//   std::string_view pem = tallyglass::trust::builtin_root_certificates();
//   if (auto path = tallyglass::trust::extra_certificate_file()) { ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyglass::trust {

// builtin_root_certificates returns the built-in PEM bundle of public roots.
std::string_view builtin_root_certificates();

// extra_certificate_file returns the path in SSL_CERT_FILE, when set and not empty.
std::optional<std::string> extra_certificate_file();

}  // namespace tallyglass::trust
