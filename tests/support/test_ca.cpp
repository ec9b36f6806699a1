#include "tests/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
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

Pkey NewLeafKey(const LeafOptions& options) {
  if (options.rsa_bits == 0) return NewKey();
  return Pkey(EVP_RSA_gen(static_cast<unsigned>(options.rsa_bits)));
}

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

Cert NewCert(EVP_PKEY* key, const std::string& common_name, std::chrono::seconds not_before,
             std::chrono::seconds not_after) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  SetRandomSerial(cert.get());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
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

// A leaf with the options' names and validity, signed by `issuer_key`
// under `issuer` (the leaf itself when `issuer` is null).
base::Expected<std::pair<Cert, Pkey>> MakeLeaf(const LeafOptions& options, X509* issuer, EVP_PKEY* issuer_key) {
  Pkey key = NewLeafKey(options);
  if (!key) return base::Fail(SslError("make leaf key"));
  Cert cert = NewCert(key.get(), options.common_name, options.not_before, options.not_after);
  if (!cert) return base::Fail(SslError("make leaf certificate"));
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  std::string san;
  for (const auto& name : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), signer, NID_ext_key_usage, options.client ? "clientAuth" : "serverAuth") ||
      (issuer != nullptr && !AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always")) ||
      (!san.empty() && !AddExtension(cert.get(), signer, NID_subject_alt_name, san))) {
    return base::Fail(SslError("leaf extensions"));
  }
  EVP_PKEY* sign_key = issuer_key != nullptr ? issuer_key : key.get();
  const EVP_MD* digest = EVP_get_digestbyname(options.digest.c_str());
  if (digest == nullptr) return base::Fail(SslError("no digest " + options.digest));
  if (X509_sign(cert.get(), sign_key, digest) == 0) return base::Fail(SslError("sign leaf"));
  return std::pair<Cert, Pkey>(std::move(cert), std::move(key));
}

}  // namespace

struct TestCa::Impl {
  Pkey key;
  Cert cert;
  std::string cert_pem;
  // What a server sends after a leaf this authority issued: this
  // authority's certificate and those above it, nearest first, without the
  // root.
  std::string chain_pem;
};

namespace {

base::Expected<std::shared_ptr<TestCa::Impl>> MakeAuthority(const std::string& common_name, X509* issuer,
                                                             EVP_PKEY* issuer_key, std::chrono::seconds not_before,
                                                             std::chrono::seconds not_after) {
  auto impl = std::make_shared<TestCa::Impl>();
  impl->key = NewKey();
  if (!impl->key) return base::Fail(SslError("make CA key"));
  impl->cert = NewCert(impl->key.get(), common_name, not_before, not_after);
  if (!impl->cert) return base::Fail(SslError("make CA certificate"));
  X509* c = impl->cert.get();
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  if (!AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(c, signer, NID_subject_key_identifier, "hash") ||
      (issuer != nullptr && !AddExtension(c, signer, NID_authority_key_identifier, "keyid:always"))) {
    return base::Fail(SslError("CA extensions"));
  }
  if (X509_sign(c, issuer_key != nullptr ? issuer_key : impl->key.get(), EVP_sha256()) == 0) {
    return base::Fail(SslError("sign CA certificate"));
  }
  impl->cert_pem = CertToPem(c);
  return impl;
}

}  // namespace

base::Expected<TestCa> TestCa::New(const std::string& common_name) {
  auto impl = MakeAuthority(common_name, nullptr, nullptr, -std::chrono::hours(1), std::chrono::hours(24 * 3650));
  if (!impl) return base::Fail(impl.error());
  return TestCa(std::move(*impl));
}

base::Expected<TestCa> TestCa::IssueIntermediate(const std::string& common_name, std::chrono::seconds not_before,
                                                 std::chrono::seconds not_after) const {
  auto impl = MakeAuthority(common_name, impl_->cert.get(), impl_->key.get(), not_before, not_after);
  if (!impl) return base::Fail(impl.error());
  (*impl)->chain_pem = (*impl)->cert_pem + impl_->chain_pem;
  return TestCa(std::move(*impl));
}

base::Expected<PemPair> TestCa::SelfSigned(const LeafOptions& options) {
  auto leaf = MakeLeaf(options, nullptr, nullptr);
  if (!leaf) return base::Fail(leaf.error());
  return PemPair{CertToPem(leaf->first.get()), KeyToPem(leaf->second.get())};
}

const std::string& TestCa::CertPem() const { return impl_->cert_pem; }

base::Expected<PemPair> TestCa::Issue(const LeafOptions& options) const {
  auto leaf = MakeLeaf(options, impl_->cert.get(), impl_->key.get());
  if (!leaf) return base::Fail(leaf.error());
  return PemPair{CertToPem(leaf->first.get()), KeyToPem(leaf->second.get()), impl_->chain_pem};
}

bool ConfigureServerContext(SSL_CTX& ctx, const PemPair& leaf, const std::string& client_ca_pem) {
  // A test server serves whatever leaf its test made, weak ones included:
  // judging them is the client's part.
  SSL_CTX_set_security_level(&ctx, 0);
  Cert cert = ReadCert(leaf.cert_pem);
  Pkey key = ReadKey(leaf.key_pem);
  if (!cert || !key) return false;
  if (SSL_CTX_use_certificate(&ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(&ctx, key.get()) != 1) return false;
  {
    Bio bio(BIO_new_mem_buf(leaf.chain_pem.data(), static_cast<int>(leaf.chain_pem.size())));
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(&ctx, extra) != 1) {
        X509_free(extra);
        return false;
      }
    }
    ERR_clear_error();
  }
  if (client_ca_pem.empty()) return true;
  Cert ca = ReadCert(client_ca_pem);
  if (!ca) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
  if (X509_STORE_add_cert(store, ca.get()) != 1) return false;
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return true;
}

}  // namespace rarada::testing
