// test_certificates.h: a throw-away certificate authority for TLS tests, made fresh in memory
// (EC P-256 keys, valid from an hour ago for a day), and a server certificate it signs.
//
//   auto ca = tallyglass::testing::TestAuthority::create("tallyglass test CA");
//   auto server = ca.issue({"127.0.0.1"}, {"localhost"});   // IP and DNS subject names
//   server.certificate_chain_pem; server.private_key_pem; ca.certificate_pem();
//   tallyglass::testing::TempFile ca_file(ca.certificate_pem());   // for SSL_CERT_FILE
#pragma once

#include "tools/feed/certificate_authority.h"

#include <memory>
#include <string>
#include <vector>

namespace tallyglass::testing {

// TestAuthority is the feed's throw-away certificate authority.
using TestAuthority = feed::CertificateAuthority;

// TempFile writes text to a new file under the temporary directory and removes it at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& text, const std::string& suffix = ".pem");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tallyglass::testing
