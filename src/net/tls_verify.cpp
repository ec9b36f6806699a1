#include "net/tls_verify.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>

#include "net/ip.h"
#include "net/openssl_error.h"

namespace rarada::net {

namespace {

VerifyFailure KindOf(int code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return VerifyFailure::kOutsideValidity;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return VerifyFailure::kHostnameMismatch;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return VerifyFailure::kUnknownIssuer;
    default:
      return VerifyFailure::kOther;
  }
}

struct Collector {
  std::vector<VerifyProblem> problems;
};

// Keeps going past every problem, so the whole chain is judged and each
// problem noted; the verdict is ours, not the first error OpenSSL met.
int CollectProblem(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  auto* collector = static_cast<Collector*>(X509_STORE_CTX_get_app_data(ctx));
  int code = X509_STORE_CTX_get_error(ctx);
  collector->problems.push_back({X509_STORE_CTX_get_error_depth(ctx), code, KindOf(code)});
  return 1;
}

std::string TextOf(VerifyFailure kind, const VerifyProblem& first, const std::string& name) {
  switch (kind) {
    case VerifyFailure::kOutsideValidity:
      return "x509: certificate has expired or is not yet valid";
    case VerifyFailure::kHostnameMismatch:
      return "x509: certificate is not valid for " + name;
    case VerifyFailure::kUnknownIssuer:
      return "x509: certificate signed by unknown authority";
    case VerifyFailure::kOther:
      break;
  }
  return std::string("x509: ") + X509_verify_cert_error_string(first.code);
}

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};

}  // namespace

bool VerifyError::Has(VerifyFailure k) const {
  return std::any_of(problems.begin(), problems.end(), [k](const VerifyProblem& p) { return p.kind == k; });
}

void RequireSanDnsName(X509_VERIFY_PARAM* param, const std::string& dns_name) {
  // The subject's common name is no host name: only the SANs count.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  X509_VERIFY_PARAM_set1_host(param, dns_name.c_str(), dns_name.size());
}

const VerifyError* AsVerifyError(const base::Error& err) { return base::As<VerifyError>(err); }

int DefaultSecurityLevel() {
  // Read once: the configuration a process loads does not change.
  static const int level = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
      ERR_clear_error();
      return 1;  // OpenSSL's own default
    }
    int found = SSL_CTX_get_security_level(ctx);
    SSL_CTX_free(ctx);
    return found;
  }();
  return level;
}

base::Expected<void> Verify(const Certificate& leaf, const VerifyOptions& options) {
  std::shared_ptr<const CertPool> roots = options.roots;
  if (!roots) {
    auto system = CertPool::System();
    if (!system) return base::Fail(system.error());
    roots = *system;
  }

  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!untrusted || !ctx) return base::Fail("x509: out of memory");
  for (const Certificate& c : options.intermediates) sk_X509_push(untrusted.get(), c.get());

  ERR_clear_error();
  if (X509_STORE_CTX_init(ctx.get(), roots->store(), leaf.get(), untrusted.get()) != 1) {
    return base::Fail("x509: " + detail::TakeOpenSslReason("cannot start verification"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // A root pool may hold an intermediate the user trusts directly.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // The level a handshake's own chain check applies: without it a
  // SHA-1-signed leaf or a 1024-bit key would pass here and fail in curl.
  X509_VERIFY_PARAM_set_auth_level(param, options.security_level.value_or(DefaultSecurityLevel()));
  if (options.current_time) {
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(*options.current_time));
  }

  std::string name = options.dns_name;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!name.empty()) {
    if (IsIpLiteral(name)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
        ERR_clear_error();
        return base::Fail(base::Error::Typed("x509: certificate is not valid for " + name,
                                             VerifyError{VerifyFailure::kHostnameMismatch,
                                                         {{0, X509_V_ERR_IP_ADDRESS_MISMATCH,
                                                           VerifyFailure::kHostnameMismatch}}}));
      }
    } else {
      RequireSanDnsName(param, name);
    }
  }

  Collector collector;
  X509_STORE_CTX_set_app_data(ctx.get(), &collector);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CollectProblem);
  int verified = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (verified == 1 && collector.problems.empty()) return {};
  if (collector.problems.empty()) {
    collector.problems.push_back({0, X509_STORE_CTX_get_error(ctx.get()), KindOf(X509_STORE_CTX_get_error(ctx.get()))});
  }

  VerifyError error;
  error.problems = std::move(collector.problems);
  error.kind = std::min_element(error.problems.begin(), error.problems.end(),
                                [](const VerifyProblem& a, const VerifyProblem& b) { return a.kind < b.kind; })
                   ->kind;
  const VerifyProblem& first = *std::find_if(error.problems.begin(), error.problems.end(),
                                             [&](const VerifyProblem& p) { return p.kind == error.kind; });
  std::string text = TextOf(error.kind, first, name);
  return base::Fail(base::Error::Typed(std::move(text), std::move(error)));
}

}  // namespace rarada::net
