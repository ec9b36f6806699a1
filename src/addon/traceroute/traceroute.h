// The traceroute check: traces the route to the one pinned address of a
// host with the system's traceroute, reports the hops and their round-trip
// times, and tells a change of route since the check's last trace.
#pragma once

#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/traceroute/config.h"
#include "addon/traceroute/path_memory.h"
#include "addon/traceroute/trace.h"
#include "base/clock.h"
#include "exec/credential_variables.h"
#include "exec/exec.h"

namespace rarada::addon::traceroute {

// A trace that the run's deadline cut short, when it may be reported: only
// a deadline (not a cancellation or another failure), an output that was
// not truncated, and some reply in it.
struct CutShort {
  Trace trace;
  bool reportable = false;
};
CutShort CutShortTrace(const exec::Output& output, const base::Error& err);

// Runs of every check share one addon; only the path memory is written,
// under its own lock.
class Addon final : public addon::AddonOf<Config> {
 public:
  // A runner that may start only "traceroute", on the system clock, that
  // keeps the variables `credentials` names from it.
  explicit Addon(std::shared_ptr<const exec::CredentialVariables> credentials = {});
  // `clock` times the run and its deadline; it must outlive the addon.
  explicit Addon(std::shared_ptr<exec::Runner> runner, base::Clock& clock = base::SystemClock());

  Descriptor Describe() const override;
  std::string Name() const override { return "traceroute"; }

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& cfg) override;

  base::Expected<Result> RunTrace(const base::Context& ctx, const Target& target, const Config& cfg);
  Result BuildResult(const std::string& check_id, const Config& cfg, const Trace& trace,
                     base::WallTime started_at, base::MonoTime start);

  std::shared_ptr<exec::Runner> runner_;
  base::Clock* clock_;
  PathMemory paths_;
};

}  // namespace rarada::addon::traceroute
