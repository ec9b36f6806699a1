#include "addon/hostmetrics/hostmetrics.h"

#include <cmath>

#include "addon/hostmetrics/procfs.h"
#include "addon/schema.h"
#include "param/declared.h"
#include "addon/run_context.h"
#include "addon/statefile/state_file.h"
#include "base/context.h"

namespace rarada::addon::hostmetrics {

namespace {

using namespace std::chrono_literals;

// The largest range in which a double holds every integer.
constexpr std::uint64_t kExact = std::uint64_t{1} << 53;

double Percent(double part, double whole) { return 100 * part / whole; }

bool CpuRegressed(const CpuTimes& b, const CpuTimes& c) {
  return c.user < b.user || c.nice < b.nice || c.system < b.system || c.idle < b.idle || c.iowait < b.iowait ||
         c.irq < b.irq || c.softirq < b.softirq || c.steal < b.steal;
}

bool VmRegressed(const VmSample& b, const VmSample& c) {
  return c.page_in < b.page_in || c.page_out < b.page_out || c.swap_in < b.swap_in || c.swap_out < b.swap_out ||
         c.major_faults < b.major_faults;
}

bool VmDeltaTooLarge(const VmSample& b, const VmSample& c) {
  return c.page_in - b.page_in > kExact || c.page_out - b.page_out > kExact || c.swap_in - b.swap_in > kExact ||
         c.swap_out - b.swap_out > kExact || c.major_faults - b.major_faults > kExact;
}

bool AllFiniteAndNonNegative(const std::map<std::string, double>& metrics) {
  for (const auto& [name, value] : metrics) {
    if (!std::isfinite(value) || value < 0) return false;
  }
  return true;
}

double F(std::uint64_t v) { return static_cast<double>(v); }

}  // namespace

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "max_sample_interval",
       .summary = "longest interval accepted for delta metrics",
       .required = false,
       .default_value = "15m",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Settings> DecodeConfig(const Target& target) {
  const param::Declared params = ParamSchema().Of(target.params);
  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  Settings settings;
  auto interval = param::Duration(params, "max_sample_interval");
  if (interval.err) return base::Fail(interval.err);
  if (interval.present) {
    if (interval.value < 1s || interval.value > 24h) return base::Fail("param max_sample_interval: want 1s through 24h");
    settings.max_sample_interval = interval.value;
  }
  if (target.timeout > base::Duration::zero()) settings.timeout = target.timeout;
  return settings;
}

base::Expected<void> ValidateSnapshot(const Snapshot& s) {
  if (s.at == base::WallTime() || s.logical_cpus < 1 || s.logical_cpus > 1048576 || s.effective_cpus < 1 ||
      s.effective_cpus > s.logical_cpus) {
    return base::Fail("invalid CPU inventory");
  }
  std::uint64_t total = 0;
  if (!Total(s.cpu, total)) return base::Fail("CPU total overflows");
  const MemorySample& m = s.memory;
  if (m.total == 0 || m.available > m.total || m.swap_free > m.swap_total) {
    return base::Fail("invalid memory inventory");
  }
  if (m.total > kExact || m.available > kExact || m.swap_total > kExact || m.swap_free > kExact) {
    return base::Fail("memory metric exceeds exact numeric range");
  }
  for (double load : {s.load.one, s.load.five, s.load.fifteen}) {
    if (!(load >= 0 && load <= 1e9)) return base::Fail("invalid load average");
  }
  if (s.load.tasks < 1 || s.load.tasks < s.load.runnable || s.load.tasks > kExact) {
    return base::Fail("invalid task inventory");
  }
  return {};
}

std::map<std::string, double> InstantaneousMetrics(const Snapshot& s) {
  const double cpus = static_cast<double>(s.effective_cpus);
  const std::uint64_t used = s.memory.total - s.memory.available;
  const std::uint64_t swap_used = s.memory.swap_total - s.memory.swap_free;
  std::map<std::string, double> m = {
      {"load_1", s.load.one},
      {"load_5", s.load.five},
      {"load_15", s.load.fifteen},
      {"load_1_per_effective_cpu", s.load.one / cpus},
      {"load_5_per_effective_cpu", s.load.five / cpus},
      {"load_15_per_effective_cpu", s.load.fifteen / cpus},
      {"runnable_tasks", F(s.load.runnable)},
      {"total_tasks", F(s.load.tasks)},
      {"logical_cpu_count", static_cast<double>(s.logical_cpus)},
      {"effective_cpu_count", cpus},
      {"memory_total_bytes", F(s.memory.total)},
      {"memory_available_bytes", F(s.memory.available)},
      {"memory_used_bytes", F(used)},
      {"memory_used_pct", Percent(F(used), F(s.memory.total))},
      {"swap_total_bytes", F(s.memory.swap_total)},
      {"swap_used_bytes", F(swap_used)},
  };
  if (s.memory.swap_total > 0) m["swap_used_pct"] = Percent(F(swap_used), F(s.memory.swap_total));
  return m;
}

std::string AddDeltaMetrics(std::map<std::string, double>& metrics, base::Duration max_sample_interval,
                            const PersistedState& b, const Snapshot& c) {
  const base::WallTime then{std::chrono::duration_cast<base::WallTime::duration>(std::chrono::nanoseconds(b.unix_nano))};
  const auto elapsed = std::chrono::duration_cast<base::Duration>(c.at - then);
  if (elapsed < 100ms || elapsed > max_sample_interval) return "interval-invalid";
  if (b.logical_cpus != c.logical_cpus || b.effective_cpus != c.effective_cpus) return "cpu-layout-changed";
  std::uint64_t before = 0;
  std::uint64_t now = 0;
  if (!Total(b.cpu, before) || !Total(c.cpu, now) || now <= before || CpuRegressed(b.cpu, c.cpu) ||
      VmRegressed(b.vm, c.vm)) {
    return "counter-reset";
  }
  if (VmDeltaTooLarge(b.vm, c.vm)) return "arithmetic-invalid";

  const double total = F(now - before);
  auto d = [](std::uint64_t x, std::uint64_t y) { return y - x; };
  const double s = std::chrono::duration<double>(elapsed).count();
  std::map<std::string, double> added = metrics;
  added["cpu_utilization_pct"] =
      Percent(F(d(before, now) - d(b.cpu.idle, c.cpu.idle) - d(b.cpu.iowait, c.cpu.iowait)), total);
  added["cpu_user_pct"] = Percent(F(d(b.cpu.user, c.cpu.user) + d(b.cpu.nice, c.cpu.nice)), total);
  added["cpu_system_pct"] =
      Percent(F(d(b.cpu.system, c.cpu.system) + d(b.cpu.irq, c.cpu.irq) + d(b.cpu.softirq, c.cpu.softirq)), total);
  added["cpu_iowait_pct"] = Percent(F(d(b.cpu.iowait, c.cpu.iowait)), total);
  added["cpu_steal_pct"] = Percent(F(d(b.cpu.steal, c.cpu.steal)), total);
  added["page_in_kib_per_s"] = F(d(b.vm.page_in, c.vm.page_in)) / s;
  added["page_out_kib_per_s"] = F(d(b.vm.page_out, c.vm.page_out)) / s;
  added["swap_in_pages_per_s"] = F(d(b.vm.swap_in, c.vm.swap_in)) / s;
  added["swap_out_pages_per_s"] = F(d(b.vm.swap_out, c.vm.swap_out)) / s;
  added["major_faults_per_s"] = F(d(b.vm.major_faults, c.vm.major_faults)) / s;
  // A result that is not fresh carries no deltas, not even sound-looking ones.
  if (!AllFiniteAndNonNegative(added)) return "arithmetic-invalid";
  metrics = std::move(added);
  return "none";
}

Addon::Addon() : Addon(std::make_shared<ProcSource>(), base::SystemClock()) {}

Addon::Addon(std::shared_ptr<Source> source, base::Clock& clock) : source_(std::move(source)), clock_(&clock) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "bounded Linux CPU, load, memory, swap and paging gauges from procfs";
  d.params = ParamSchema().params();
  d.stateful = true;
  return d;
}

base::Expected<Settings> Addon::Read(const Target& target) const {
  return DecodeConfig(target);
}

base::Expected<Result> Addon::Check(const base::Context& ctx, const Target& target, const Settings& settings) {
  std::lock_guard lock(mu_);
  RunContext run(ctx, target, settings.timeout, *clock_);
  const base::WallTime start = clock_->Now();

  auto snapshot = source_->Take(run.ctx(), start);
  if (!snapshot) return base::Fail(base::Wrap("hostmetrics: snapshot", snapshot.error()));
  if (auto valid = ValidateSnapshot(*snapshot); !valid) {
    return base::Fail(base::Wrap("hostmetrics: snapshot", valid.error()));
  }
  std::map<std::string, double> metrics = InstantaneousMetrics(*snapshot);

  std::string reason = "no-state-dir";
  std::string state_path;
  if (!target.state_dir.empty()) {
    state_path = statefile::StatePath(target.state_dir, target.check_id);
    LoadedState loaded = LoadState(state_path);
    reason = loaded.reason;
    if (reason == "none") reason = AddDeltaMetrics(metrics, settings.max_sample_interval, loaded.state, *snapshot);
  }
  if (!state_path.empty()) {
    if (auto saved = SaveState(state_path, StateFromSnapshot(*snapshot)); !saved) {
      return base::Fail(base::Wrap("hostmetrics: save baseline", saved.error()));
    }
  }

  const bool fresh = reason == "none";
  Result result;
  result.status = fresh ? Status::kUp : Status::kDegraded;
  result.started_at = start;
  result.duration = std::chrono::duration_cast<base::Duration>(clock_->Now() - start);
  result.metrics = std::move(metrics);
  result.labels = {{"cpu_scope", "process-affinity"},
                   {"measurement_health", fresh ? "fresh" : "warming-up"},
                   {"baseline_reason", reason}};
  result.detail = fresh ? "host utilization and load measured" : "host gauges measured; delta metrics are warming up";
  return result;
}

}  // namespace rarada::addon::hostmetrics
