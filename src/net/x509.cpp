#include "net/x509.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>

#include "base/format.h"
#include "net/openssl_error.h"
#include "net/pem.h"

namespace rarada::net {

namespace {

base::WallTime ToWallTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string LastCommonName(const X509_NAME* name) {
  if (name == nullptr) return "";
  int at = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    at = i;
  }
  if (at < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::shared_ptr<X509> Own(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }

}  // namespace

base::Expected<Certificate> Certificate::Parse(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return base::Fail("x509: " + detail::TakeOpenSslReason("malformed certificate"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return base::Fail("x509: trailing data");
  }
  return Certificate(Own(cert));
}

Certificate Certificate::Share(X509* cert) {
  X509_up_ref(cert);
  return Certificate(Own(cert));
}

base::WallTime Certificate::NotBefore() const { return ToWallTime(X509_get0_notBefore(cert_.get())); }
base::WallTime Certificate::NotAfter() const { return ToWallTime(X509_get0_notAfter(cert_.get())); }
std::string Certificate::SubjectCommonName() const { return LastCommonName(X509_get_subject_name(cert_.get())); }
std::string Certificate::IssuerCommonName() const { return LastCommonName(X509_get_issuer_name(cert_.get())); }

base::Expected<std::vector<Certificate>> ParsePemCertificates(std::string_view pem) {
  std::vector<Certificate> certs;
  for (auto decoded = DecodePem(pem); decoded; decoded = DecodePem(decoded->rest)) {
    if (decoded->block.type != "CERTIFICATE") continue;
    auto cert = Certificate::Parse(decoded->block.bytes);
    if (!cert) return base::Fail(base::Errorf("certificate {}: {}", certs.size() + 1, cert.error()));
    certs.push_back(std::move(*cert));
  }
  if (certs.empty()) return base::Fail("x509: no PEM certificate");
  return certs;
}

std::shared_ptr<CertPool> CertPool::New() { return std::shared_ptr<CertPool>(new CertPool(X509_STORE_new())); }

base::Expected<std::shared_ptr<const CertPool>> CertPool::System() {
  // Loaded once, like every TLS client's system roots; read-only afterwards.
  static const base::Expected<std::shared_ptr<const CertPool>> system =
      []() -> base::Expected<std::shared_ptr<const CertPool>> {
    auto pool = New();
    ERR_clear_error();
    if (X509_STORE_set_default_paths(pool->store_) != 1) {
      return base::Fail("x509: system roots: " + detail::TakeOpenSslReason("cannot be loaded"));
    }
    return std::shared_ptr<const CertPool>(std::move(pool));
  }();
  return system;
}

CertPool::~CertPool() { X509_STORE_free(store_); }

void CertPool::AddCert(const Certificate& cert) {
  // A certificate already present is no error.
  X509_STORE_add_cert(store_, cert.get());
  ERR_clear_error();
}

bool CertPool::AppendCertsFromPem(std::string_view pem) {
  bool any = false;
  for (auto decoded = DecodePem(pem); decoded; decoded = DecodePem(decoded->rest)) {
    if (decoded->block.type != "CERTIFICATE") continue;
    auto cert = Certificate::Parse(decoded->block.bytes);
    if (!cert) continue;
    AddCert(*cert);
    any = true;
  }
  return any;
}

void CertPool::AttachTo(SSL_CTX* ctx) const {
  SSL_CTX_set1_cert_store(ctx, store_);
}

}  // namespace rarada::net
