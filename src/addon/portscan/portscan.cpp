#include "addon/portscan/portscan.h"

#include <fmt/format.h>

#include "metric/metric.h"
#include "addon/network.h"
#include "base/context.h"
#include "base/text.h"
#include "exec/excerpt.h"
#include "exec/system.h"
#include "net/ip.h"

namespace rarada::addon::portscan {

base::Expected<void> CheckBudget(base::Duration timeout, const Config& cfg) {
  if (timeout <= base::Duration::zero() || timeout >= cfg.host_timeout + kBudgetMargin) return {};
  return base::Fail(fmt::format(
      "param host_timeout: {} leaves less than {} of margin against the check's {} timeout; raise the check's "
      "timeout or lower host_timeout",
      base::FormatDuration(cfg.host_timeout), base::FormatDuration(kBudgetMargin), base::FormatDuration(timeout)));
}

bool NmapReadsHostAsIPv6(const std::string& address) {
  return net::IsIpLiteral(address) && address.find(':') != std::string::npos;
}

std::string FormatHostTimeout(base::Duration d) {
  if (d % std::chrono::seconds(1) == base::Duration::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::vector<std::string> ScanArgs(const std::string& address, const Config& cfg) {
  std::vector<std::string> args;
  if (NmapReadsHostAsIPv6(address)) args.push_back("-6");
  args.insert(args.end(), {"-sT", "-Pn", "-n", "-oX", "-", "--max-rate", std::to_string(cfg.max_rate),
                           "--host-timeout", FormatHostTimeout(cfg.host_timeout), "-p", JoinPorts(cfg.ports),
                           address});
  return args;
}

std::string DegradedDetail(const std::vector<int>& missing, const std::vector<int>& undetermined) {
  std::vector<std::string> parts;
  if (!missing.empty()) parts.push_back("not open: " + JoinPorts(missing));
  if (!undetermined.empty()) parts.push_back("nmap could not determine (filtered): " + JoinPorts(undetermined));
  return "baseline port(s) " + base::Join(parts, "; ");
}

Result BuildResult(base::WallTime started_at, base::Duration run_time, const NmapReport& report, const Config& cfg) {
  Result result;
  result.started_at = started_at;
  result.duration = run_time;
  result.metrics["scan_ms"] = metric::Millis(run_time);
  if (!report.host_up) {
    result.status = Status::kDown;
    result.detail = "host did not respond to the scan";
    result.err = base::Error::New("portscan: host reported down");
    return result;
  }
  const Drift drift = Diff(cfg.baseline, report.ports);
  result.metrics["open_ports"] = static_cast<double>(report.ports.open.size());
  result.metrics["unexpected_ports"] = static_cast<double>(drift.unexpected.size());
  result.metrics["missing_ports"] = static_cast<double>(drift.missing.size());
  result.metrics["undetermined_ports"] = static_cast<double>(drift.undetermined.size());
  result.labels["unexpected"] = JoinPorts(drift.unexpected);
  result.labels["missing"] = JoinPorts(drift.missing);
  result.labels["undetermined"] = JoinPorts(drift.undetermined);
  if (!drift.unexpected.empty()) {
    result.status = Status::kDown;
    result.detail = "unexpected open port(s): " + JoinPorts(drift.unexpected);
    result.err = base::Error::New("portscan: unexpected open port(s) " + JoinPorts(drift.unexpected));
  } else if (!drift.missing.empty() || !drift.undetermined.empty()) {
    result.status = Status::kDegraded;
    result.detail = DegradedDetail(drift.missing, drift.undetermined);
  } else {
    result.status = Status::kUp;
    result.detail = fmt::format("{} open port(s) match baseline", report.ports.open.size());
  }
  return result;
}

Addon::Addon(std::shared_ptr<const exec::CredentialVariables> credentials)
    : Addon(exec::NewSystem({"nmap"}, std::move(credentials))) {}

Addon::Addon(std::shared_ptr<exec::Runner> runner, base::Clock& clock) : runner_(std::move(runner)), clock_(&clock) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "nmap-backed open-port drift detection against a declared baseline";
  d.params = ParamSchema().params();
  d.privileged = true;
  d.requires_ = {"nmap binary"};
  return d;
}

base::Expected<Config> Addon::Read(const Target& target) const {
  auto cfg = ParseConfig(target.params);
  if (!cfg) return base::Fail(cfg.error());
  if (auto budget = CheckBudget(target.timeout, *cfg); !budget) return base::Fail(budget.error());
  return cfg;
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Config& cfg) {
  const base::Duration timeout =
      target.timeout > base::Duration::zero() ? target.timeout : cfg.host_timeout + kBudgetMargin;
  auto [ctx, cancel] = base::WithTimeout(parent, timeout, *clock_);
  base::Expected<Result> result = Scan(ctx, target, cfg);
  cancel();
  return result;
}

base::Expected<Result> Addon::Scan(const base::Context& ctx, const Target& target, const Config& cfg) {
  auto ip = PinnedIP(ctx, cfg.host, target);
  if (!ip) return base::Fail(ip.error());
  if (!ip->zone().empty()) {
    return base::Fail(fmt::format("portscan: host {} has scope {}; nmap cannot be given a scoped address",
                                  base::Quote(cfg.host), base::Quote(ip->zone())));
  }

  const base::WallTime started_at = clock_->Now();
  const base::MonoTime start = clock_->MonoNow();
  exec::Outcome run = runner_->Run(ctx, {.name = "nmap", .args = ScanArgs(ip->String(), cfg), .env = {}});
  const base::Duration run_time = clock_->MonoNow() - start;
  if (run.err) return base::Fail(run.err);
  if (run.output.truncated) {
    return base::Fail(fmt::format("portscan: nmap output exceeded {} bytes and was truncated", exec::kMaxOutputBytes));
  }
  if (run.output.exit_code != 0) {
    return base::Fail(
        fmt::format("portscan: nmap exit {}: {}", run.output.exit_code, exec::StderrExcerpt(run.output.std_err)));
  }
  auto report = ParseNmapXml(run.output.std_out);
  if (!report) return base::Fail(base::Wrap("portscan", report.error()));
  return BuildResult(started_at, run_time, *report, cfg);
}

}  // namespace rarada::addon::portscan
