/*
 * Builds a self-signed root certificate in memory with OpenSSL and uses its key to sign server
 * certificates. create fills an Impl with the key, the certificate and its PEM text; issue later
 * takes the issuer name, key identifier and signing key from that Impl. Both work in the same
 * order: unsigned certificate, issuer, extensions, then the signature, which covers what was set
 * before it.
 */
#include "tools/feed/certificate_authority.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tallyglass::feed {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + step);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// value uses the syntax of OpenSSL's configuration files. The context must name both certificates,
// because "hash" is worked out from cert's public key and "keyid:always" reads the key identifier
// of issuer.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_certificate(const std::string& common_name, EVP_PKEY* key, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // X.509 versions count from 0, so 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back lets a peer whose clock runs slightly slow accept the certificate at
  // once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct CertificateAuthority::Impl {
  Key key;
  Cert cert;
  std::string pem;
  // The root itself has serial 1. issue is const yet advances this counter without a lock, so
  // calls on one authority must not overlap.
  mutable long next_serial = 2;
};

CertificateAuthority::CertificateAuthority(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
CertificateAuthority::~CertificateAuthority() = default;
CertificateAuthority::CertificateAuthority(CertificateAuthority&&) noexcept = default;

CertificateAuthority CertificateAuthority::create(const std::string& name) {
  auto impl = std::make_unique<Impl>();
  impl->key = new_key();
  impl->cert = new_certificate(name, impl->key.get(), 1);
  X509_set_issuer_name(impl->cert.get(), X509_get_subject_name(impl->cert.get()));
  add_extension(impl->cert.get(), impl->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(impl->cert.get(), impl->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue depends on this identifier: its "keyid:always" extension cannot be built when the root
  // has none.
  add_extension(impl->cert.get(), impl->cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(impl->cert.get(), impl->key.get(), EVP_sha256()) > 0, "CA signature");
  impl->pem = to_pem(impl->cert.get());
  return CertificateAuthority(std::move(impl));
}

const std::string& CertificateAuthority::certificate_pem() const { return impl_->pem; }

TlsIdentity CertificateAuthority::issue(const std::vector<std::string>& ip_addresses,
                                       const std::vector<std::string>& dns_names) const {
  Key key = new_key();
  // At least one of the two lists must hold a name, since front() needs an element.
  std::string common_name = !dns_names.empty() ? dns_names.front() : ip_addresses.front();
  Cert cert = new_certificate(common_name, key.get(), impl_->next_serial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  std::string names;
  for (const auto& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "server signature");
  // The server certificate comes first and its signer after it, the order TLS expects in a chain.
  return TlsIdentity{.certificate_chain_pem = to_pem(cert.get()) + impl_->pem,
                           .private_key_pem = to_pem(key.get())};
}

}  // namespace tallyglass::feed
