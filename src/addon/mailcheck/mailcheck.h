// The mail checks smtpcheck, imapcheck and popcheck: one connection that
// optionally starts TLS (from the first byte, or by STARTTLS/STLS), checks
// the greeting, verifies the certificate and its time left, optionally logs
// in with the password of the check's env (never in clear text) and says
// goodbye. Down at the first fault, degraded when the certificate expires
// within `warn_before`.
#pragma once

#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/mailcheck/config.h"
#include "addon/mailcheck/session.h"
#include "base/clock.h"
#include "net/x509.h"

namespace rarada::addon::mailcheck {

// Keeps nothing between runs; one instance serves every check of its name.
class Addon final : public addon::AddonOf<Config> {
 public:
  // The system clock and the system's roots.
  explicit Addon(Protocol protocol);
  // `clock` times the run and gives the time certificates are judged at; it
  // must outlive the addon. Null `root_cas`: the system's roots.
  Addon(Protocol protocol, base::Clock& clock, std::shared_ptr<const net::CertPool> root_cas);

  Descriptor Describe() const override;
  std::string Name() const override;

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& settings) override;

  Protocol protocol_;
  base::Clock* clock_;
  std::shared_ptr<const net::CertPool> root_cas_;
};

std::shared_ptr<Addon> NewSmtp();
std::shared_ptr<Addon> NewImap();
std::shared_ptr<Addon> NewPop();

// "1.2", "1.3", or "other".
std::string TlsVersionText(std::uint16_t version);

}  // namespace rarada::addon::mailcheck
