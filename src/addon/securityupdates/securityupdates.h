// The security updates check: a Debian host's update posture (pending,
// security, held, phased and deferred updates, metadata age, a required
// reboot) from apt's metadata on disk and from apt's tools run only in ways
// that change nothing. It never reports down: whatever keeps it from
// measuring is a degraded result that says why.
#pragma once

#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/schema.h"
#include "addon/securityupdates/metadata.h"
#include "base/clock.h"
#include "exec/credential_variables.h"
#include "exec/exec.h"

namespace rarada::addon::securityupdates {

struct Settings {
  base::Duration metadata_max_age = std::chrono::hours(48);
  base::Duration timeout = std::chrono::seconds(30);
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

base::Expected<Settings> DecodeConfig(const Target& target);

// The four commands, each with LC_ALL=C and LANG=C. The simulations may not
// take --no-download: apt-get then refuses to simulate an upgrade whose
// packages are not in its cache yet, and a simulation downloads nothing.
exec::Command AptListCommand();
exec::Command AptSimulationCommand(bool include_phased);
exec::Command AptMarkCommand();

Result UnavailableResult(base::WallTime start, base::WallTime end, const std::string& reason, bool reboot_required);

// Keeps nothing between runs; one instance serves every check at once.
class Addon final : public addon::AddonOf<Settings> {
 public:
  // A runner that may start only /usr/bin/apt, /usr/bin/apt-get and
  // /usr/bin/apt-mark (never seeing the variables `credentials` names), the
  // host's apt lists and reboot marker, the system clock.
  explicit Addon(std::shared_ptr<const exec::CredentialVariables> credentials = {});
  // `clock` gives the times of a run; it must outlive the addon.
  Addon(std::shared_ptr<exec::Runner> runner, std::shared_ptr<MetadataReader> metadata,
        base::Clock& clock = base::SystemClock());

  Descriptor Describe() const override;
  std::string Name() const override { return "securityupdates"; }

 private:
  base::Expected<Settings> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Settings& settings) override;

  base::Expected<Result> Measure(const base::Context& ctx, const Settings& settings, const MetadataStatus& metadata,
                                 base::WallTime start);

  std::shared_ptr<exec::Runner> runner_;
  std::shared_ptr<MetadataReader> metadata_;
  base::Clock* clock_;
};

}  // namespace rarada::addon::securityupdates
