// The traceroute check's settings, the deadline they need and the argument
// list they give traceroute.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "addon/schema.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"
#include "net/ip.h"

namespace rarada::addon::traceroute {

inline constexpr std::int64_t kMaxHops = 64;
inline constexpr std::int64_t kMaxProbes = 10;
inline constexpr base::Duration kMaxWait = std::chrono::seconds(30);
// What the check's deadline keeps beyond the slowest possible trace.
inline constexpr base::Duration kBudgetMargin = std::chrono::seconds(2);

struct Config {
  std::string host;
  std::int64_t max_hops = 30;
  std::int64_t probes = 3;
  base::Duration wait = std::chrono::seconds(1);  // whole seconds
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

base::Expected<Config> ParseConfig(const base::ValueMap& params);

// max_hops × probes × wait: the longest a trace can take.
base::Duration WorstCase(const Config& cfg);
base::Expected<void> CheckBudget(const Config& cfg, base::Duration timeout);

// traceroute's arguments for the pinned address: numeric output, the hop,
// probe and wait settings, and the address last.
std::vector<std::string> TraceArgs(const Config& cfg, const net::IpAddress& address);
std::string FormatSeconds(base::Duration wait);

}  // namespace rarada::addon::traceroute
