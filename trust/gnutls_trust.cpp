#include "trust/gnutls_trust.h"

#include "trust/openssl_trust.h"
#include "trust/root_certificates.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fstream>
#include <iterator>
#include <mutex>

namespace tallyglass::trust {
namespace {

Error gnutls_failure(const std::string& step, int code) {
  return Error(step + ": " + gnutls_strerror(code));
}

}  // namespace

// The bytes of the file, read here as GnuTLS itself reads a trust file; or that it could not
// be read; or a PKCS #11 URL, which only GnuTLS can open.
struct GnutlsCredentials::Extra {
  enum class Kind { Bytes, Unreadable, Url };
  std::string path;
  Kind kind = Kind::Bytes;
  std::string bytes;
  bool operator==(const Extra&) const = default;

  static std::optional<Extra> read() {
    auto path = extra_certificate_file();
    if (!path) return std::nullopt;
    if (path->starts_with("pkcs11:")) return Extra{.path = *path, .kind = Kind::Url};
    std::ifstream in(*path, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (!in.is_open() || in.bad()) return Extra{.path = *path, .kind = Kind::Unreadable};
    return Extra{.path = *path, .bytes = std::move(bytes)};
  }
};

void GnutlsCredentials::Free::operator()(gnutls_certificate_credentials_t credentials) const {
  gnutls_certificate_free_credentials(credentials);
}

// A file that could not be read fails as GnuTLS fails for a trust file it cannot read.
Result<GnutlsCredentials> GnutlsCredentials::load(const std::optional<Extra>& extra) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) {
    return gnutls_failure("cannot allocate TLS credentials", rc);
  }
  GnutlsCredentials credentials(raw);

  std::string_view bundle = builtin_root_certificates();
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(bundle.data())),
                       static_cast<unsigned int>(bundle.size())};
  int added = gnutls_certificate_set_x509_trust_mem(raw, &datum, GNUTLS_X509_FMT_PEM);
  if (added < 0) return gnutls_failure("cannot load the built-in root certificates", added);
  if (added == 0) return Error("no built-in root certificates could be read");

  if (extra) {
    int count = GNUTLS_E_FILE_ERROR;
    if (extra->kind == Extra::Kind::Bytes) {
      gnutls_datum_t file{reinterpret_cast<unsigned char*>(const_cast<char*>(extra->bytes.data())),
                          static_cast<unsigned int>(extra->bytes.size())};
      count = gnutls_certificate_set_x509_trust_mem(raw, &file, GNUTLS_X509_FMT_PEM);
    } else if (extra->kind == Extra::Kind::Url) {
      count = gnutls_certificate_set_x509_trust_file(raw, extra->path.c_str(), GNUTLS_X509_FMT_PEM);
    }
    if (count < 0) return gnutls_failure("cannot load certificates from " + extra->path, count);
    if (count == 0) {
      return Error("cannot load certificates from " + extra->path + ": no certificate found");
    }
  }
  return credentials;
}

Result<GnutlsCredentials> GnutlsCredentials::create() { return load(Extra::read()); }

Result<std::shared_ptr<const GnutlsCredentials>> GnutlsCredentials::shared() {
  // The last credentials loaded, with what SSL_CERT_FILE held then. Never destroyed: a
  // connection that outlives main's return may still be using them.
  struct Cache {
    std::mutex mutex;
    std::optional<Extra> extra;
    std::shared_ptr<const GnutlsCredentials> credentials;
  };
  static Cache& cache = *new Cache;

  std::optional<Extra> extra = Extra::read();
  // A URL's contents are not known here, and a failure is never kept.
  const bool keep = !extra || extra->kind == Extra::Kind::Bytes;
  std::lock_guard lock(cache.mutex);
  if (keep && cache.credentials && cache.extra == extra) return cache.credentials;
  auto loaded = load(extra);
  if (!loaded) return loaded.error();
  auto credentials = std::make_shared<const GnutlsCredentials>(std::move(*loaded));
  if (keep) {
    cache.extra = std::move(extra);
    cache.credentials = credentials;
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
