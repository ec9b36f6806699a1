// A certificate authority made afresh by a test, with the server and client
// certificates it issues, so that TLS tests run against real handshakes
// without any key material kept in the tree.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace rarada::testing {

struct PemPair {
  std::string cert_pem;  // the leaf only
  std::string key_pem;   // PKCS#8, unencrypted
  // The intermediates between the leaf and the root, which a server sends
  // after its leaf; empty for a leaf the root signed itself.
  std::string chain_pem{};
};

struct LeafOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"};
  bool client = false;  // clientAuth instead of serverAuth
  // The validity period, from now: from an hour ago for a day by default.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  // The leaf's key: an RSA key of this many bits, or EC P-256 when 0.
  int rsa_bits = 0;
  // The digest the issuer signs the leaf with, as OpenSSL names it.
  std::string digest = "SHA256";
};

class TestCa {
 public:
  // A new EC P-256 authority, valid from an hour ago for ten years.
  static base::Expected<TestCa> New(const std::string& common_name = "rarada test CA");
  // A leaf that signs itself (its own issuer), with the options' names.
  static base::Expected<PemPair> SelfSigned(const LeafOptions& options = {});

  const std::string& CertPem() const;
  // A leaf signed by this authority (valid as the options say); one issued
  // by an intermediate carries the intermediates in `chain_pem`.
  base::Expected<PemPair> Issue(const LeafOptions& options = {}) const;
  // An authority below this one, valid from `not_before` to `not_after`.
  base::Expected<TestCa> IssueIntermediate(const std::string& common_name,
                                           std::chrono::seconds not_before = -std::chrono::hours(1),
                                           std::chrono::seconds not_after = std::chrono::hours(24 * 3650)) const;

  struct Impl;  // the key and certificate, opaque

 private:
  explicit TestCa(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Loads `leaf` (and its `chain_pem`) into a server's context and, with a non-empty
// `client_ca_pem`, demands a client certificate issued by that authority.
bool ConfigureServerContext(SSL_CTX& ctx, const PemPair& leaf, const std::string& client_ca_pem = "");

}  // namespace rarada::testing
