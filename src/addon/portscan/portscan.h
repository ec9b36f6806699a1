// The port scan check: runs nmap once against the one pinned address of a
// host and compares the open TCP ports it reports with a declared baseline.
// An unexpected open port is down; a baseline port that is not open, or
// whose state nmap could not tell, is degraded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "addon/addon.h"
#include "addon/portscan/config.h"
#include "addon/portscan/nmap_report.h"
#include "base/clock.h"
#include "exec/credential_variables.h"
#include "exec/exec.h"

namespace rarada::addon::portscan {

// The margin the check's deadline keeps beyond the time nmap is given.
inline constexpr base::Duration kBudgetMargin = std::chrono::seconds(5);

base::Expected<void> CheckBudget(base::Duration timeout, const Config& cfg);
// nmap's argument list for `address` (a pinned address's text).
std::vector<std::string> ScanArgs(const std::string& address, const Config& cfg);
bool NmapReadsHostAsIPv6(const std::string& address);
// "60s" for whole seconds, else whole milliseconds: "1500ms".
std::string FormatHostTimeout(base::Duration d);
std::string DegradedDetail(const std::vector<int>& missing, const std::vector<int>& undetermined);
Result BuildResult(base::WallTime started_at, base::Duration run_time, const NmapReport& report, const Config& cfg);

// Only reads its runner, so one instance serves every check at once.
class Addon final : public addon::AddonOf<Config> {
 public:
  // A runner that may start only "nmap", on the system clock, that keeps
  // the variables `credentials` names from it.
  explicit Addon(std::shared_ptr<const exec::CredentialVariables> credentials = {});
  // `clock` times the scan and its deadline; it must outlive the addon.
  explicit Addon(std::shared_ptr<exec::Runner> runner, base::Clock& clock = base::SystemClock());

  Descriptor Describe() const override;
  std::string Name() const override { return "portscan"; }

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& cfg) override;

  base::Expected<Result> Scan(const base::Context& ctx, const Target& target, const Config& cfg);

  std::shared_ptr<exec::Runner> runner_;
  base::Clock* clock_;
};

}  // namespace rarada::addon::portscan
