// The host metrics check: processor, load, memory, swap and paging gauges
// from one snapshot, and rates and utilisation from the difference to the
// previous run's snapshot, kept per check as a baseline file. It never
// reports down: without a usable baseline it is degraded and says why.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "addon/addon.h"
#include "addon/schema.h"
#include "addon/hostmetrics/baseline.h"
#include "addon/hostmetrics/snapshot.h"
#include "base/clock.h"

namespace rarada::addon::hostmetrics {

struct Settings {
  base::Duration timeout = std::chrono::seconds(5);
  base::Duration max_sample_interval = std::chrono::minutes(15);
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

base::Expected<Settings> DecodeConfig(const Target& target);

// "invalid CPU inventory", "CPU total overflows", "invalid memory
// inventory", "memory metric exceeds exact numeric range", "invalid load
// average", "invalid task inventory".
base::Expected<void> ValidateSnapshot(const Snapshot& snapshot);

std::map<std::string, double> InstantaneousMetrics(const Snapshot& snapshot);

// Adds the ten delta metrics to `metrics` when the baseline allows them;
// the reason ("none" when added) in any case.
std::string AddDeltaMetrics(std::map<std::string, double>& metrics, base::Duration max_sample_interval,
                            const PersistedState& baseline, const Snapshot& current);

class Addon final : public addon::AddonOf<Settings> {
 public:
  // /proc and the system clock.
  Addon();
  // `clock` must outlive the addon.
  Addon(std::shared_ptr<Source> source, base::Clock& clock);

  Descriptor Describe() const override;
  std::string Name() const override { return "hostmetrics"; }

 private:
  base::Expected<Settings> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Settings& settings) override;

  std::shared_ptr<Source> source_;
  base::Clock* clock_;
  // Every run of every hostmetrics check, one at a time: no two runs
  // replace baselines or take snapshots at once.
  std::mutex mu_;
};

}  // namespace rarada::addon::hostmetrics
