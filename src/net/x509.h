// X.509 certificates and pools of trusted roots, on OpenSSL. A Certificate
// is a cheap shared handle; a CertPool is filled once and then shared,
// read-only, by every connection and by libcurl's TLS context.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::net {

class Certificate {
 public:
  // One DER-encoded certificate; errors read "x509: <reason>".
  static base::Expected<Certificate> Parse(std::string_view der);
  // Shares `cert` (its reference count is raised).
  static Certificate Share(X509* cert);

  base::WallTime NotBefore() const;
  base::WallTime NotAfter() const;
  // The last common name of the subject or issuer; empty when it has none.
  std::string SubjectCommonName() const;
  std::string IssuerCommonName() const;

  X509* get() const { return cert_.get(); }

 private:
  explicit Certificate(std::shared_ptr<X509> cert) : cert_(std::move(cert)) {}
  std::shared_ptr<X509> cert_;
};

// Every CERTIFICATE block of `pem`, in order; errors read
// "x509: no PEM certificate" or "certificate <n>: x509: <reason>".
base::Expected<std::vector<Certificate>> ParsePemCertificates(std::string_view pem);

class CertPool {
 public:
  // An empty pool.
  static std::shared_ptr<CertPool> New();
  // The system's roots: the file and directory OpenSSL is configured with,
  // or those SSL_CERT_FILE and SSL_CERT_DIR name. Loaded on first use.
  static base::Expected<std::shared_ptr<const CertPool>> System();

  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Not to be called once the pool is shared with a connection.
  void AddCert(const Certificate& cert);
  // Adds every certificate of `pem`; false when it holds none.
  bool AppendCertsFromPem(std::string_view pem);

  // Makes this pool the trust store of `ctx` (also for libcurl's
  // CURLOPT_SSL_CTX_FUNCTION), so both TLS clients trust the same roots.
  void AttachTo(SSL_CTX* ctx) const;
  X509_STORE* store() const { return store_; }

 private:
  explicit CertPool(X509_STORE* store) : store_(store) {}
  X509_STORE* store_;
};

}  // namespace rarada::net
