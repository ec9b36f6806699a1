// A certificate authority made afresh by a test, with the server and client
// certificates it issues, so that TLS tests run against real handshakes
// without any key material kept in the tree.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace rarada::testing {

struct PemPair {
  std::string cert_pem;  // the leaf only
  std::string key_pem;   // PKCS#8, unencrypted
};

struct LeafOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"};
  bool client = false;  // clientAuth instead of serverAuth
};

class TestCa {
 public:
  // A new EC P-256 authority, valid from an hour ago for two days.
  static base::Expected<TestCa> New(const std::string& common_name = "rarada test CA");

  const std::string& CertPem() const;
  // A leaf signed by this authority, valid from an hour ago for a day.
  base::Expected<PemPair> Issue(const LeafOptions& options = {}) const;

 private:
  struct Impl;
  explicit TestCa(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Loads `leaf` into a server's context and, with a non-empty
// `client_ca_pem`, demands a client certificate issued by that authority.
bool ConfigureServerContext(SSL_CTX& ctx, const PemPair& leaf, const std::string& client_ca_pem = "");

}  // namespace rarada::testing
