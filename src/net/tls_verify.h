// Verification of a server's leaf certificate: a chain through the given
// intermediates to a trusted root, the DNS name or IP address it must name,
// the validity period at a given time, and the key sizes and signature
// digests a TLS security level allows. Every problem OpenSSL meets is
// kept, and the one a user should hear about comes first, so an expired
// certificate reads as expired even when its issuer is also unknown.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "net/x509.h"

namespace rarada::net {

// Ranked: a problem of an earlier kind is told before one of a later kind.
enum class VerifyFailure {
  kOutsideValidity,   // a certificate of the chain has expired or is not yet valid
  kHostnameMismatch,  // the leaf does not name the DNS name or IP address
  kUnknownIssuer,     // the chain does not lead to a trusted root
  kOther,
};

struct VerifyProblem {
  int depth = 0;  // 0: the leaf
  int code = 0;   // OpenSSL's X509_V_ERR_*
  VerifyFailure kind = VerifyFailure::kOther;
};

// The typed payload of a verification error. Its text tells `kind` with
// the name or certificate concerned ("x509: certificate has expired or is
// not yet valid", "x509: certificate is not valid for example.com",
// "x509: certificate signed by unknown authority").
struct VerifyError {
  VerifyFailure kind = VerifyFailure::kOther;
  std::vector<VerifyProblem> problems;  // in the order OpenSSL met them
  bool Has(VerifyFailure k) const;
};

struct VerifyOptions {
  // A DNS name or an IP literal the leaf must name; empty: no name check.
  std::string dns_name{};
  std::vector<Certificate> intermediates{};
  std::shared_ptr<const CertPool> roots{};        // null: the system's roots
  std::optional<base::WallTime> current_time{};  // none: now
  // The TLS security level whose key sizes and digests the chain must
  // meet; none: the level a new TLS client context has, which is what
  // OpenSSL's own chain check in every handshake applies.
  std::optional<int> security_level{};
};

// The security level of a new TLS client context, as the system's OpenSSL
// configuration sets it.
int DefaultSecurityLevel();

// Checks `leaf` as a TLS server certificate; the error carries VerifyError.
base::Expected<void> Verify(const Certificate& leaf, const VerifyOptions& options);

// Makes a verification with `param` accept `dns_name` only as one of the
// leaf's DNS subject alternative names, never as its subject's common name
// (RFC 6125), with a wildcard only as a whole leftmost label: the host name
// rule of every TLS client of the agent.
void RequireSanDnsName(X509_VERIFY_PARAM* param, const std::string& dns_name);

// The verification error anywhere in `err`'s chain, or null.
const VerifyError* AsVerifyError(const base::Error& err);

}  // namespace rarada::net
