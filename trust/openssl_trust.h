// openssl_trust.h: peer verification for OpenSSL clients (wss through Asio, amqps through
// rabbitmq-c): the built-in roots plus SSL_CERT_FILE, the chain always verified, and the
// server's host name or IP address always checked.
//
//   // wss: a context and one session
//   boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
//   if (auto r = tallyglass::trust::load_openssl_trust(context.native_handle()); !r) ...
//   if (auto r = tallyglass::trust::expect_openssl_peer(stream.native_handle(), host); !r) ...
//
//   // amqps: rabbitmq-c hands out the context only (its own name check is turned off)
//   SSL_CTX* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
//   if (auto r = tallyglass::trust::load_openssl_trust(ctx); !r) ...
//   if (auto r = tallyglass::trust::expect_openssl_peer(ctx, host); !r) ...
#pragma once

#include "base/error.h"

#include <string>

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace tallyglass::trust {

// load_openssl_trust adds the built-in roots and the SSL_CERT_FILE certificates to the
// context's store and turns on peer verification. Errors: "no built-in root certificates
// could be read", "cannot load certificates from <path>: <reason>".
[[nodiscard]] Result<void> load_openssl_trust(SSL_CTX* ctx);

// expect_openssl_peer makes the session check that the server's certificate is valid for
// `host`: its IP address when `host` is one (IPv6 without brackets), else its DNS name (no
// partial wildcards). For a name it also sends the name as server name indication (never for
// an address).
[[nodiscard]] Result<void> expect_openssl_peer(SSL* ssl, const std::string& host);

// expect_openssl_peer on a context makes every session made from it check `host` as above
// (no server name indication: the context has no sessions yet).
[[nodiscard]] Result<void> expect_openssl_peer(SSL_CTX* ctx, const std::string& host);

// is_ip_address is true for an IPv4 or IPv6 address in text form (IPv6 without brackets).
bool is_ip_address(const std::string& host);

}  // namespace tallyglass::trust
