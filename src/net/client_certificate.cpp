#include "net/client_certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/text.h"
#include "net/openssl_error.h"
#include "net/pem.h"

namespace rarada::net {

namespace {

// Refuses every request for a pass phrase: an agent has nobody to ask.
int NoPassphrase(char*, int, int, void*) { return -1; }

bool IsKeyBlock(const PemBlock& block) {
  return block.type == "PRIVATE KEY" || base::HasSuffix(block.type, " PRIVATE KEY");
}

bool IsEncrypted(const PemBlock& block) {
  if (block.type == "ENCRYPTED PRIVATE KEY") return true;
  auto it = block.headers.find("Proc-Type");
  return it != block.headers.end() && it->second.find("ENCRYPTED") != std::string::npos;
}

}  // namespace

base::Expected<ClientCertificate> ClientCertificate::FromPem(std::string_view chain_pem, std::string_view key_pem) {
  auto chain = ParsePemCertificates(chain_pem);
  if (!chain) {
    if (chain.error().Text() == "x509: no PEM certificate") return base::Fail("tls: no certificate in the PEM input");
    return base::Fail(chain.error());
  }

  std::optional<PemDecoded> key_block;
  for (auto decoded = DecodePem(key_pem); decoded; decoded = DecodePem(decoded->rest)) {
    if (IsKeyBlock(decoded->block)) {
      key_block = std::move(decoded);
      break;
    }
  }
  if (!key_block) return base::Fail("tls: no private key in the PEM input");
  if (IsEncrypted(key_block->block)) {
    return base::Fail("tls: the private key is encrypted; a key with a pass phrase is not supported");
  }

  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  if (bio == nullptr) return base::Fail("tls: out of memory");
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  if (raw == nullptr) return base::Fail("tls: private key: " + detail::TakeOpenSslReason("cannot be parsed"));
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);

  if (X509_check_private_key(chain->front().get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return ClientCertificate(std::move(*chain), std::move(key));
}

base::Expected<void> ClientCertificate::AttachTo(SSL_CTX* ctx) const {
  ERR_clear_error();
  if (SSL_CTX_use_certificate(ctx, chain_.front().get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key_.get()) != 1) {
    return base::Fail("tls: client certificate: " + detail::TakeOpenSslReason("cannot be used"));
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain_[i].get()) != 1) {
      return base::Fail("tls: client certificate chain: " + detail::TakeOpenSslReason("cannot be used"));
    }
  }
  return {};
}

}  // namespace rarada::net
