// Trust anchors for every TLS connection the program makes (wss, QUIC, amqps).
//
// The public root certificates are built into the binary, so a run does not
// depend on the trust store of the machine it runs on. A PEM file named by the
// SSL_CERT_FILE environment variable is trusted in addition, for private
// servers and tests.
//
//   SSL_CTX* ctx = ...;
//   if (auto error = tallyglass::trust::load_openssl_trust(ctx)) { ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>

using SSL_CTX = struct ssl_ctx_st;

namespace tallyglass::trust {

// builtin_root_certificates returns the built-in PEM bundle of public roots.
std::string_view builtin_root_certificates();

// extra_certificate_file returns the path in SSL_CERT_FILE, when set and not empty.
std::optional<std::string> extra_certificate_file();

// load_openssl_trust adds the built-in roots and the SSL_CERT_FILE certificates
// to the context's store and turns on peer verification. Returns an error text
// when a certificate cannot be loaded.
[[nodiscard]] std::optional<std::string> load_openssl_trust(SSL_CTX* ctx);

}  // namespace tallyglass::trust
