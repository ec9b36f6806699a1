#include "addon/traceroute/traceroute.h"

#include <fmt/format.h>

#include <numeric>

#include "addon/network.h"
#include "base/context.h"
#include "base/hash.h"
#include "exec/excerpt.h"
#include "exec/system.h"

namespace rarada::addon::traceroute {

namespace {

double Average(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

void HopMetrics(const Config& cfg, const Trace& trace, Result& result) {
  result.metrics["hops"] = static_cast<double>(trace.hops.size());
  for (const Hop& hop : trace.hops) {
    if (hop.rtt_millis.empty()) continue;
    const double mean = Average(hop.rtt_millis);
    result.metrics["rtt_ms"] = mean;
    if (hop.number >= 1 && hop.number <= cfg.max_hops) result.metrics[fmt::format("hop_{}_rtt_ms", hop.number)] = mean;
  }
}

void PathLabels(const Trace& trace, Result& result) {
  result.labels["path_hash"] = base::Sha256Hex(PathKey(HopAddrs(trace))).substr(0, 8);
  const bool has_last = !trace.hops.empty() && !trace.hops.back().addr.empty();
  result.labels["last_hop"] = has_last ? trace.hops.back().addr : "none";
}

// What shapes a check's trace; a check whose settings change is traced afresh.
std::string SettingsKey(const Config& cfg) {
  return fmt::format("{}\n{}\n{}\n{}", cfg.host, cfg.max_hops, cfg.probes, cfg.wait.count());
}

}  // namespace

CutShort CutShortTrace(const exec::Output& output, const base::Error& err) {
  if (!base::Is(err, base::ErrDeadlineExceeded()) || output.truncated) return {};
  CutShort cut{.trace = ParseOutput(output), .reportable = false};
  cut.reportable = cut.trace.Responded();
  return cut;
}

Addon::Addon(std::shared_ptr<const exec::CredentialVariables> credentials)
    : Addon(exec::NewSystem({"traceroute"}, std::move(credentials))) {}

Addon::Addon(std::shared_ptr<exec::Runner> runner, base::Clock& clock) : runner_(std::move(runner)), clock_(&clock) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "traceroute hop path, per-hop RTT, and route-change detection";
  d.params = ParamSchema().params();
  d.privileged = true;
  d.requires_ = {"traceroute binary"};
  return d;
}

base::Expected<Config> Addon::Read(const Target& target) const {
  auto cfg = ParseConfig(target.params);
  if (!cfg) return base::Fail(cfg.error());
  if (auto budget = CheckBudget(*cfg, target.timeout); !budget) return base::Fail(budget.error());
  return cfg;
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Config& cfg) {
  const base::Duration timeout =
      target.timeout > base::Duration::zero() ? target.timeout : WorstCase(cfg) + kBudgetMargin;
  auto [ctx, cancel] = base::WithTimeout(parent, timeout, *clock_);
  base::Expected<Result> result = RunTrace(ctx, target, cfg);
  cancel();
  return result;
}

base::Expected<Result> Addon::RunTrace(const base::Context& ctx, const Target& target, const Config& cfg) {
  auto ip = PinnedIP(ctx, cfg.host, target);
  if (!ip) return base::Fail(ip.error());

  const base::WallTime started_at = clock_->Now();
  const base::MonoTime start = clock_->MonoNow();
  exec::Outcome run = runner_->Run(ctx, {.name = "traceroute", .args = TraceArgs(cfg, *ip), .env = {}});
  if (run.err) {
    CutShort cut = CutShortTrace(run.output, run.err);
    if (!cut.reportable) return base::Fail(run.err);
    Result result;
    result.started_at = started_at;
    result.duration = clock_->MonoNow() - start;
    HopMetrics(cfg, cut.trace, result);
    PathLabels(cut.trace, result);
    // A partial trace neither reports nor records a route.
    result.metrics["path_change"] = 0;
    result.status = Status::kDegraded;
    result.detail = fmt::format("trace cut short at the check deadline after {} hops", cut.trace.hops.size());
    return result;
  }
  if (run.output.truncated) {
    return base::Fail(
        fmt::format("traceroute: output exceeded {} bytes and was truncated", exec::kMaxOutputBytes));
  }
  if (run.output.exit_code != 0) {
    return base::Fail(
        fmt::format("traceroute: exit {}: {}", run.output.exit_code, exec::StderrExcerpt(run.output.std_err)));
  }
  return BuildResult(target.check_id, cfg, ParseOutput(run.output), started_at, start);
}

Result Addon::BuildResult(const std::string& check_id, const Config& cfg, const Trace& trace,
                          base::WallTime started_at, base::MonoTime start) {
  Result result;
  result.started_at = started_at;
  result.duration = clock_->MonoNow() - start;
  HopMetrics(cfg, trace, result);
  PathLabels(trace, result);
  if (!trace.Responded()) {
    result.status = Status::kDown;
    result.detail = "no hop replied";
    result.err = base::Error::New("traceroute: no hop replied");
    return result;
  }
  const bool changed = paths_.NotePath(check_id, SettingsKey(cfg), HopAddrs(trace));
  result.metrics["path_change"] = changed ? 1 : 0;
  const std::size_t hops = trace.hops.size();
  if (!trace.ReachedTarget()) {
    result.status = Status::kDegraded;
    result.detail = fmt::format("did not reach target within {} hops", cfg.max_hops);
  } else if (changed) {
    result.status = Status::kDegraded;
    result.detail = fmt::format("reached target in {} hops, route changed", hops);
  } else {
    result.status = Status::kUp;
    result.detail = fmt::format("reached target in {} hops", hops);
  }
  return result;
}

}  // namespace rarada::addon::traceroute
