// The peer checks of the trust layer, against a real TLS server (OpenSSL) on a socket pair:
// a GnuTLS client (as the QUIC source sets it up) and an OpenSSL client (as wss sets it up).
#include "tests/sources/test_certificates.h"
#include "trust/gnutls_trust.h"
#include "trust/openssl_trust.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace tallyglass::trust {
namespace {

using tallyglass::testing::TempFile;
using tallyglass::testing::TestAuthority;

// Lets Ctx and the clients below free their OpenSSL objects on each return path. An SSL holds its
// own reference to its SSL_CTX, so the two may be freed in either order.
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// A TLS server on one end of a socket pair, answering one handshake in a thread of its own.
class PairServer {
 public:
  // Reads the identity only while the constructor runs: OpenSSL parses the PEM texts into objects
  // of its own, so a temporary identity may be passed, as the last test does.
  PairServer(const feed::TlsIdentity& identity) : ctx_(SSL_CTX_new(TLS_server_method())) {
    // The BIO reads the string's bytes in place rather than copying them, so the string has to
    // outlive the BIO.
    BIO* chain = BIO_new_mem_buf(identity.certificate_chain_pem.data(),
                                 static_cast<int>(identity.certificate_chain_pem.size()));
    // Takes the first certificate in the PEM text and no further ones. That is the one the server
    // presents, and the private key loaded below has to belong to it.
    X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_.get(), cert);
    // The context took a reference of its own, so this gives back only the one from parsing. The
    // same holds for the key below.
    X509_free(cert);
    BIO_free(chain);
    BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(),
                                   static_cast<int>(identity.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(ctx_.get(), key);
    EVP_PKEY_free(key);
    BIO_free(key_bio);

    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_fd_ = fds[0];
    server_fd_ = fds[1];
    // Started last, because the thread uses ctx_ and server_fd_ at once. It needs to be a thread:
    // the client's handshake blocks in the test's thread until this end answers.
    thread_ = std::thread([this] {
      std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), server_fd_);
      // Returns 1 only for a completed handshake. When the client refuses the certificate, the
      // thread may skip the write and go straight to shutting the socket down.
      if (SSL_accept(ssl.get()) == 1) {
        SSL_write(ssl.get(), "x", 1);  // lets the client finish reading the session
        SSL_shutdown(ssl.get());
      }
      ::shutdown(server_fd_, SHUT_RDWR);
    });
  }
  // The order matters. Shutting down the client's end wakes a thread still blocked in SSL_accept,
  // so the join can finish; the descriptors are closed only after it, when nothing uses their
  // numbers any more.
  ~PairServer() {
    ::shutdown(client_fd_, SHUT_RDWR);
    thread_.join();
    ::close(client_fd_);
    ::close(server_fd_);
  }
  // Still owned by the server: the handshake functions borrow it and leave it open, so the server
  // must outlive the client's call.
  int client_fd() const { return client_fd_; }

 private:
  Ctx ctx_;
  int client_fd_ = -1;
  int server_fd_ = -1;
  std::thread thread_;
};

// Runs a GnuTLS client handshake with `credentials` as the QUIC source sets one up; true when
// it succeeded.
bool gnutls_handshake_with(gnutls_certificate_credentials_t credentials, int fd,
                           const std::string& host) {
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  // Set before the handshake, whose result is the only verdict this function returns: a wrong
  // chain or name has to make the handshake itself fail.
  EXPECT_TRUE(expect_gnutls_peer(session, host));
  gnutls_transport_set_int(session, fd);
  int rc = 0;
  // A negative code that is not fatal, such as an interrupted call or a warning alert, means the
  // handshake should be called again. The loop ends at 0 or at a fatal error.
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  // Frees the session but not the credentials, which belong to the caller and must live until
  // here.
  gnutls_deinit(session);
  return rc == 0;
}

// The same with credentials of its own.
bool gnutls_handshake(int fd, const std::string& host) {
  auto credentials = GnutlsCredentials::create();
  EXPECT_TRUE(credentials) << credentials.error().full_text();
  return credentials && gnutls_handshake_with(credentials->get(), fd, host);
}

// The same with the credentials GnutlsCredentials::shared() hands out, as the QUIC source uses.
bool shared_gnutls_handshake(int fd, const std::string& host) {
  // The result holds a shared pointer, hence the double dereference below. This local copy keeps
  // the credentials alive through the handshake.
  auto credentials = GnutlsCredentials::shared();
  EXPECT_TRUE(credentials) << credentials.error().full_text();
  return credentials && gnutls_handshake_with((*credentials)->get(), fd, host);
}

// Runs an OpenSSL client handshake as the WebSocket source sets one up.
bool openssl_handshake(int fd, const std::string& host) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(load_openssl_trust(ctx.get()));
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  EXPECT_TRUE(expect_openssl_peer(ssl.get(), host));
  SSL_set_fd(ssl.get(), fd);
  bool ok = SSL_connect(ssl.get()) == 1;
  // A refused handshake leaves entries in this thread's OpenSSL error queue. The clients run one
  // after another in the same thread, so they are dropped before the next one starts.
  ERR_clear_error();
  return ok;
}

// The same check put on the context, as for amqps.
bool openssl_context_handshake(int fd, const std::string& host) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(load_openssl_trust(ctx.get()));
  // Has to come before SSL_new, because a session copies the context's verification settings when
  // it is created; a later change to the context would not reach it.
  EXPECT_TRUE(expect_openssl_peer(ctx.get(), host));
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  bool ok = SSL_connect(ssl.get()) == 1;
  ERR_clear_error();
  return ok;
}

// Runs each of the 9 cases with each of the 4 clients, 36 handshakes in all, so the clients must
// agree on every verdict.
TEST(TlsTrust, EveryClientChecksTheChainAndTheNameOrAddress) {
  // A side that refuses the other's certificate closes; the other's write must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  auto ca = TestAuthority::create("tallyglass trust test CA");
  auto other_ca = TestAuthority::create("an authority nobody trusts");
  TempFile ca_file(ca.certificate_pem());
  struct Case {
    const char* name;
    const TestAuthority* issuer;
    std::vector<std::string> ips;
    std::vector<std::string> dns;
    std::string host;
    // Whether SSL_CERT_FILE names ca_file, not whether the issuer is trusted: the "untrusted
    // issuer" case sets it to true and signs with other_ca.
    bool trusted_file;
    bool accepted;
  };
  const Case cases[] = {
      {.name = "DNS name matches", .issuer = &ca, .dns = {"alerts.test"}, .host = "alerts.test",
       .trusted_file = true, .accepted = true},
      {.name = "IPv4 address matches", .issuer = &ca, .ips = {"127.0.0.1"}, .host = "127.0.0.1",
       .trusted_file = true, .accepted = true},
      {.name = "IPv6 address matches", .issuer = &ca, .ips = {"::1"}, .host = "::1",
       .trusted_file = true, .accepted = true},
      {.name = "another DNS name", .issuer = &ca, .dns = {"alerts.test"}, .host = "other.test",
       .trusted_file = true, .accepted = false},
      {.name = "another address", .issuer = &ca, .ips = {"127.0.0.1"}, .host = "127.0.0.2",
       .trusted_file = true, .accepted = false},
      {.name = "an address only named in DNS", .issuer = &ca, .dns = {"127.0.0.1"},
       .host = "127.0.0.1", .trusted_file = true, .accepted = false},
      {.name = "a partial wildcard", .issuer = &ca, .dns = {"al*.test"}, .host = "alerts.test",
       .trusted_file = true, .accepted = false},
      {.name = "untrusted issuer", .issuer = &other_ca, .dns = {"alerts.test"},
       .host = "alerts.test", .trusted_file = true, .accepted = false},
      {.name = "test CA not in SSL_CERT_FILE", .issuer = &ca, .dns = {"alerts.test"},
       .host = "alerts.test", .trusted_file = false, .accepted = false},
  };
  using Client = bool (*)(int, const std::string&);
  const std::pair<const char*, Client> clients[] = {
      {"GnuTLS session", gnutls_handshake},
      {"GnuTLS session, shared credentials", shared_gnutls_handshake},
      {"OpenSSL session", openssl_handshake},
      {"OpenSSL context", openssl_context_handshake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trusted_file) {
      ::setenv("SSL_CERT_FILE", ca_file.path().c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    auto identity = c.issuer->issue(c.ips, c.dns);
    for (const auto& [client_name, client] : clients) {
      SCOPED_TRACE(client_name);
      // A new server for each client, since one answers a single handshake. It is joined at the
      // end of the iteration, before the next starts.
      PairServer server(identity);
      EXPECT_EQ(client(server.client_fd(), c.host), c.accepted);
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(TlsTrust, AnUnreadableCertificateFileIsAnError) {
  // Covers the second way to fail: the file exists and can be read but holds no certificate, while
  // the other path does not exist at all.
  TempFile not_pem("not a certificate\n");
  for (const std::string& path : {std::string("/nonexistent/roots.pem"), not_pem.path()}) {
    SCOPED_TRACE(path);
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    auto credentials = GnutlsCredentials::create();
    ASSERT_FALSE(credentials);
    EXPECT_TRUE(credentials.error().message().starts_with("cannot load certificates from " + path))
        << credentials.error().message();
    // Handed out again, the same failure, never kept.
    for (int call = 0; call < 2; ++call) {
      auto shared = GnutlsCredentials::shared();
      ASSERT_FALSE(shared);
      EXPECT_EQ(shared.error().message(), credentials.error().message());
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

// The credentials handed out again follow SSL_CERT_FILE from one call to the next: another
// file, a file rewritten in place, none at all.
TEST(TlsTrust, SharedGnutlsCredentialsFollowSslCertFile) {
  std::signal(SIGPIPE, SIG_IGN);
  auto first = TestAuthority::create("tallyglass first CA");
  auto second = TestAuthority::create("tallyglass second CA");
  TempFile first_file(first.certificate_pem());
  TempFile second_file(second.certificate_pem());
  // Starts with the same text as first_file under a path of its own, so that one step can change
  // only the path and the next only the contents.
  TempFile rewritten(first.certificate_pem());
  // The steps build on each other: same_as_before looks at the step just before, and a rewritten
  // file stays rewritten. Reordering them changes what they test.
  struct Step {
    const char* name;
    std::optional<std::string> path;        // SSL_CERT_FILE; unset when none
    // A step that sets this must set path too, because the path is dereferenced without a check.
    std::optional<std::string> write;       // written to the path first
    std::vector<const TestAuthority*> accepted;
    std::vector<const TestAuthority*> refused;
    bool same_as_before = false;            // the credentials of the step before are reused
  };
  const Step steps[] = {
      {.name = "first CA's file", .path = first_file.path(), .accepted = {&first},
       .refused = {&second}},
      {.name = "the same file again", .path = first_file.path(), .accepted = {&first},
       .refused = {&second}, .same_as_before = true},
      {.name = "second CA's file", .path = second_file.path(), .accepted = {&second},
       .refused = {&first}},
      {.name = "a file with the first CA", .path = rewritten.path(), .accepted = {&first},
       .refused = {&second}},
      {.name = "that file rewritten with the second CA", .path = rewritten.path(),
       .write = second.certificate_pem(), .accepted = {&second}, .refused = {&first}},
      {.name = "no SSL_CERT_FILE", .refused = {&first, &second}},
      {.name = "no SSL_CERT_FILE again", .refused = {&first, &second}, .same_as_before = true},
  };
  // Holding the previous credentials keeps their address from being used again, so equal pointers
  // really mean the same object. It starts null, which is why the first step expects a difference.
  std::shared_ptr<const GnutlsCredentials> before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The temporary stream is closed at the end of this statement, so the new text is in the file
    // before shared() is called.
    if (step.write) std::ofstream(*step.path, std::ios::trunc) << *step.write;
    if (step.path) {
      ::setenv("SSL_CERT_FILE", step.path->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    auto credentials = GnutlsCredentials::shared();
    ASSERT_TRUE(credentials) << credentials.error().full_text();
    EXPECT_EQ(*credentials == before, step.same_as_before);
    before = *credentials;
    // Pairs each list with its expected verdict, by pointer so that the lists are not copied.
    for (const auto& [authorities, accepted] :
         {std::pair{&step.accepted, true}, std::pair{&step.refused, false}}) {
      for (const TestAuthority* issuer : *authorities) {
        // The certificate carries the very address the client asks for, so the verdict depends on
        // the issuer alone.
        PairServer server(issuer->issue({"127.0.0.1"}, {}));
        EXPECT_EQ(shared_gnutls_handshake(server.client_fd(), "127.0.0.1"), accepted)
            << issuer->certificate_pem();
      }
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tallyglass::trust
