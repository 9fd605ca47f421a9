/*
 * Checks that loading trust anchors fills a context and that the extra certificate file is
 * honoured. The tests steer the loader through SSL_CERT_FILE, which is shared by the whole
 * process, so they set or clear it before a load and clear it when done. Each load gets a new
 * context, so one case's certificates cannot affect another.
 */
#include "trust/openssl_trust.h"
#include "trust/root_certificates.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace tallyglass::trust {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// Reads the context's own store through borrowed pointers, so nothing is freed here.
int store_size(SSL_CTX* ctx) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
}

TEST(RootCertificates, BundleIsEmbeddedAndLoads) {
  std::string_view bundle = builtin_root_certificates();
  EXPECT_TRUE(bundle.starts_with("-----BEGIN CERTIFICATE-----"));
  ::unsetenv("SSL_CERT_FILE");
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(load_openssl_trust(ctx.get()));
  // Debian's bundle holds well over a hundred roots.
  EXPECT_GT(store_size(ctx.get()), 100);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);
}

TEST(RootCertificates, ExtraFileIsAddedAndAMissingOneIsAnError) {
  std::unique_ptr<SSL_CTX, CtxFree> base(SSL_CTX_new(TLS_client_method()));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(load_openssl_trust(base.get()));

  // One certificate of the bundle written to its own file is accepted.
  std::string_view bundle = builtin_root_certificates();
  auto end = bundle.find("-----END CERTIFICATE-----");
  ASSERT_NE(end, std::string_view::npos);
  std::string path = ::testing::TempDir() + "extra_root.pem";
  // The substring stops before the end marker, which is therefore written again. The temporary
  // stream closes at the end of this statement, so the file is complete before it is loaded.
  std::ofstream(path) << bundle.substr(0, end) << "-----END CERTIFICATE-----\n";
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  std::unique_ptr<SSL_CTX, CtxFree> with_extra(SSL_CTX_new(TLS_client_method()));
  // This certificate also comes from the bundle, which is loaded first, so the case covers a
  // duplicate as well.
  EXPECT_TRUE(load_openssl_trust(with_extra.get()));

  ::setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  std::unique_ptr<SSL_CTX, CtxFree> missing(SSL_CTX_new(TLS_client_method()));
  auto loaded = load_openssl_trust(missing.get());
  // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
  // loading failed.
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("/nonexistent/roots.pem"), std::string::npos);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tallyglass::trust
