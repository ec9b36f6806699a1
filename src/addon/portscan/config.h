// The port scan's settings: exactly one host and an explicit, bounded list
// of ports, so that nothing in a check's `with:` map can widen what nmap
// scans or be read by nmap as an option.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "addon/schema.h"
#include "param/declared.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::addon::portscan {

inline constexpr int kMaxPorts = 1024;
inline constexpr std::int64_t kMaxRate = 1000;

struct Config {
  std::string host;               // a host name or an IP literal, as written
  std::vector<int> ports;         // distinct, ascending, 1 to kMaxPorts entries
  std::vector<int> baseline;      // as written; every one among `ports`
  std::int64_t max_rate = 100;    // nmap's packet rate cap
  base::Duration host_timeout = std::chrono::seconds(60);
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

// The settings of a `with:` map, or its first problem.
base::Expected<Config> ParseConfig(const base::ValueMap& params);

// Refuses anything but one host name or one IP literal.
base::Expected<void> ValidateHost(const std::string& host);

struct PortTokens {
  std::vector<std::string> tokens;
  bool present = false;
};
// The `key` entry as port texts: a list of texts and whole numbers, or one
// comma-separated text.
base::Expected<PortTokens> ReadPortTokens(const param::Declared& params, const std::string& key);

// The distinct ports the texts name, ascending.
base::Expected<std::vector<int>> ParsePorts(const std::vector<std::string>& tokens);
// One port ("22") or one closed range ("8000-8100"), ascending.
base::Expected<std::vector<int>> ParsePortToken(const std::string& token);

std::set<int> ToSet(const std::vector<int>& ports);
// "22,80,443" in the list's order; "" for none.
std::string JoinPorts(const std::vector<int>& ports);

}  // namespace rarada::addon::portscan
