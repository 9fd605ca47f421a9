// certificate_authority.h: CertificateAuthority, a throw-away certificate authority made fresh
// in memory (EC P-256 keys, valid from an hour ago for a day), and the server certificates it
// signs. The feed uses it when it is given no certificate; tests use it for their peers.
//
//   auto ca = tallyglass::feed::CertificateAuthority::create("tallyglass test CA");
//   auto server = ca.issue({"127.0.0.1"}, {"localhost"});   // IP and DNS subject names
//   server.certificate_chain_pem; server.private_key_pem; ca.certificate_pem();
//
// Failures (which only an out-of-memory OpenSSL gives) throw std::runtime_error.
#pragma once

#include "tools/feed/feed_server.h"

#include <memory>
#include <string>
#include <vector>

namespace tallyglass::feed {

class CertificateAuthority {
 public:
  static CertificateAuthority create(const std::string& name);
  ~CertificateAuthority();
  CertificateAuthority(CertificateAuthority&&) noexcept;

  const std::string& certificate_pem() const;
  // issue signs a server certificate for the given IP addresses and DNS names.
  TlsIdentity issue(const std::vector<std::string>& ip_addresses,
                    const std::vector<std::string>& dns_names) const;

  struct Impl;

 private:
  explicit CertificateAuthority(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyglass::feed
