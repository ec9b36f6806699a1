#include "tests/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>


namespace rarada::testing {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

base::Error SslError(const std::string& what) { return base::Error::New("test ca: " + what); }

Pkey NewKey() { return Pkey(EVP_EC_gen("P-256")); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string CertToPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

std::string KeyToPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A random serial, so two certificates of one authority never share one.
void SetRandomSerial(X509* cert) {
  BIGNUM* bn = BN_new();
  if (bn != nullptr && BN_rand(bn, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1) {
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  }
  BN_free(bn);
}

Cert NewCert(EVP_PKEY* key, const std::string& common_name, long valid_seconds) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  SetRandomSerial(cert.get());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_seconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

Pkey ReadKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Cert ReadCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

struct TestCa::Impl {
  Pkey key;
  Cert cert;
  std::string cert_pem;
};

base::Expected<TestCa> TestCa::New(const std::string& common_name) {
  auto impl = std::make_shared<Impl>();
  impl->key = NewKey();
  if (!impl->key) return base::Fail(SslError("make CA key"));
  impl->cert = NewCert(impl->key.get(), common_name, 2 * 24 * 3600);
  if (!impl->cert) return base::Fail(SslError("make CA certificate"));
  X509_set_issuer_name(impl->cert.get(), X509_get_subject_name(impl->cert.get()));
  X509* c = impl->cert.get();
  if (!AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(c, c, NID_subject_key_identifier, "hash")) {
    return base::Fail(SslError("CA extensions"));
  }
  if (X509_sign(c, impl->key.get(), EVP_sha256()) == 0) return base::Fail(SslError("sign CA certificate"));
  impl->cert_pem = CertToPem(c);
  return TestCa(std::move(impl));
}

const std::string& TestCa::CertPem() const { return impl_->cert_pem; }

base::Expected<PemPair> TestCa::Issue(const LeafOptions& options) const {
  Pkey key = NewKey();
  if (!key) return base::Fail(SslError("make leaf key"));
  Cert cert = NewCert(key.get(), options.common_name, 24 * 3600);
  if (!cert) return base::Fail(SslError("make leaf certificate"));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  std::string san;
  for (const auto& name : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  X509* ca = impl_->cert.get();
  if (!AddExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), ca, NID_ext_key_usage, options.client ? "clientAuth" : "serverAuth") ||
      !AddExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !AddExtension(cert.get(), ca, NID_subject_alt_name, san))) {
    return base::Fail(SslError("leaf extensions"));
  }
  if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) return base::Fail(SslError("sign leaf"));
  return PemPair{CertToPem(cert.get()), KeyToPem(key.get())};
}

bool ConfigureServerContext(SSL_CTX& ctx, const PemPair& leaf, const std::string& client_ca_pem) {
  Cert cert = ReadCert(leaf.cert_pem);
  Pkey key = ReadKey(leaf.key_pem);
  if (!cert || !key) return false;
  if (SSL_CTX_use_certificate(&ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(&ctx, key.get()) != 1) return false;
  if (client_ca_pem.empty()) return true;
  Cert ca = ReadCert(client_ca_pem);
  if (!ca) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
  if (X509_STORE_add_cert(store, ca.get()) != 1) return false;
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return true;
}

}  // namespace rarada::testing
