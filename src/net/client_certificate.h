// A TLS client certificate: a PEM chain (leaf first) paired with the PEM
// private key of its leaf. The key lives in memory only and has no text
// form, so it can be neither logged nor written out by accident.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/x509.h"

namespace rarada::net {

class ClientCertificate {
 public:
  // Errors: "tls: no certificate in the PEM input", "tls: no private key in
  // the PEM input", "tls: the private key is encrypted; a key with a pass
  // phrase is not supported", "tls: private key does not match public key",
  // or a certificate's parse error. A key is never asked a pass phrase for.
  static base::Expected<ClientCertificate> FromPem(std::string_view chain_pem, std::string_view key_pem);

  const std::vector<Certificate>& Chain() const { return chain_; }

  // Presents this certificate on connections of `ctx` (also libcurl's,
  // from its CURLOPT_SSL_CTX_FUNCTION).
  base::Expected<void> AttachTo(SSL_CTX* ctx) const;

 private:
  ClientCertificate(std::vector<Certificate> chain, std::shared_ptr<EVP_PKEY> key)
      : chain_(std::move(chain)), key_(std::move(key)) {}
  std::vector<Certificate> chain_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace rarada::net
