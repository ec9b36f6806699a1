// The gRPC health check: asks one server the health service's Check
// question over a connection of its own, with resolution, connect, TLS and
// the call timed separately.
#pragma once

#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/grpccheck/settings.h"
#include "base/clock.h"
#include "net/x509.h"

namespace rarada::addon::grpccheck {

// Keeps nothing between runs; one instance serves every check at once.
class Addon final : public addon::AddonOf<Settings> {
 public:
  // The system clock and the system's roots.
  Addon();
  // `clock` times the run and its deadline and must outlive the addon.
  // Null `root_cas`: the system's roots.
  Addon(base::Clock& clock, std::shared_ptr<const net::CertPool> root_cas);

  Descriptor Describe() const override;
  std::string Name() const override { return "grpccheck"; }

 private:
  base::Expected<Settings> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Settings& settings) override;

  base::Clock* clock_;
  std::shared_ptr<const net::CertPool> root_cas_;
};

}  // namespace rarada::addon::grpccheck
