// The SSH login check: logs in to an SSH server with a private key after
// judging its host key against a known_hosts file, optionally runs one fixed
// command and grades its exit code, output and time. Each phase is timed:
// the TCP connect, the handshake up to the host key, the authentication and
// the command.
#pragma once

#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/sshcheck/config.h"
#include "base/clock.h"

namespace rarada::addon::sshcheck {

// Keeps nothing between runs, so one instance serves every check at once.
class Addon final : public addon::AddonOf<Config> {
 public:
  Addon();
  // On `clock`, which times the run and its deadline; it must outlive the addon.
  explicit Addon(base::Clock& clock);

  Descriptor Describe() const override;
  std::string Name() const override { return "sshcheck"; }

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& settings) override;

  base::Clock* clock_;
};

}  // namespace rarada::addon::sshcheck
