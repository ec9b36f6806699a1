#include "addon/traceroute/config.h"

#include <fmt/format.h>

#include "addon/schema.h"
#include "param/declared.h"

namespace rarada::addon::traceroute {

namespace {

// An integer from 1 to `max` into `out`, which keeps its default when the key is absent.
base::Expected<void> ReadCount(const param::Declared& params, std::string_view key, std::int64_t max,
                               std::int64_t& out) {
  auto n = param::Int(params, key);
  if (n.err) return base::Fail(n.err);
  if (!n.present) return {};
  if (n.value < 1 || n.value > max) return base::Fail(fmt::format("param {}: {}, want 1 to {}", key, n.value, max));
  out = n.value;
  return {};
}

}  // namespace

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "host",
       .summary = "host or IP to trace",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "max_hops",
       .summary = "maximum hop count",
       .required = false,
       .default_value = "30",
       .reader = param::Reader::kInt},
      {.name = "probes",
       .summary = "probes sent per hop",
       .required = false,
       .default_value = "3",
       .reader = param::Reader::kInt},
      {.name = "wait",
       .summary = "per-probe reply wait, up to 30s",
       .required = false,
       .default_value = "1s",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Config cfg;
  auto host = param::String(params, "host");
  if (host.err) return base::Fail(host.err);
  if (host.value.empty()) return base::Fail("param host: required");
  cfg.host = host.value;

  if (auto hops = ReadCount(params, "max_hops", kMaxHops, cfg.max_hops); !hops) return base::Fail(hops.error());
  if (auto probes = ReadCount(params, "probes", kMaxProbes, cfg.probes); !probes) return base::Fail(probes.error());

  auto wait = param::Duration(params, "wait");
  if (wait.err) return base::Fail(wait.err);
  if (wait.present) {
    if (wait.value <= base::Duration::zero()) return base::Fail("param wait: want a positive duration");
    if (wait.value > kMaxWait) {
      return base::Fail(fmt::format("param wait: {}, want at most {}", base::FormatDuration(wait.value),
                                    base::FormatDuration(kMaxWait)));
    }
    if (wait.value % std::chrono::seconds(1) != base::Duration::zero()) {
      return base::Fail(fmt::format("param wait: {} is not a whole number of seconds; traceroute's -w takes seconds",
                                    base::FormatDuration(wait.value)));
    }
    cfg.wait = wait.value;
  }

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

base::Duration WorstCase(const Config& cfg) { return cfg.wait * (cfg.max_hops * cfg.probes); }

base::Expected<void> CheckBudget(const Config& cfg, base::Duration timeout) {
  const base::Duration worst = WorstCase(cfg);
  if (timeout <= base::Duration::zero() || timeout >= worst + kBudgetMargin) return {};
  return base::Fail(fmt::format(
      "params max_hops/probes/wait: worst case {} (max_hops {} \u00d7 probes {} \u00d7 wait {}) leaves less than {} "
      "of margin against the check's {} timeout; raise the check's timeout or lower these",
      base::FormatDuration(worst), cfg.max_hops, cfg.probes, base::FormatDuration(cfg.wait),
      base::FormatDuration(kBudgetMargin), base::FormatDuration(timeout)));
}

std::string FormatSeconds(base::Duration wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

std::vector<std::string> TraceArgs(const Config& cfg, const net::IpAddress& address) {
  return {"-n", "-m", std::to_string(cfg.max_hops), "-q", std::to_string(cfg.probes), "-w", FormatSeconds(cfg.wait),
          address.StringWithZone()};
}

}  // namespace rarada::addon::traceroute
