// The `with:` settings of a listeningports sensor entry: the timing, the
// two budgets and the baseline of expected listeners with its hash.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sensor/sensor.h"

namespace rarada::sensor::listeningports {

inline constexpr const char* kStateFile = "listeners.json";

// One expected listener.
struct Baseline {
  std::string protocol;             // "tcp" or "udp"
  std::uint16_t port = 0;           // 1 through 65535
  std::vector<std::string> scopes;  // 1 to 3 distinct scope names, sorted
  std::string process;              // empty: any process
};

struct Settings {
  std::string id;
  base::Duration settle = std::chrono::milliseconds(250);
  base::Duration reconcile = std::chrono::minutes(5);
  std::int64_t max_listeners = 4096;
  std::int64_t max_transitions = 256;
  std::string state_path;
  std::vector<Baseline> baseline;  // sorted by protocol, then port
  std::map<std::pair<std::string, std::uint16_t>, Baseline> baseline_by_socket;
  std::string baseline_hash;

  const Baseline* EntryFor(const std::string& protocol, std::uint16_t port) const {
    auto it = baseline_by_socket.find({protocol, port});
    return it == baseline_by_socket.end() ? nullptr : &it->second;
  }
};

// The first problem, in the order the checks are made: the readers' own
// errors, "sensor id is required", "param settle: want 10ms through 10s",
// "param reconcile_every: want 1s through 24h", "param listener_budget:
// want 1 through 65536", "param transition_budget: want 1 through 4096",
// the baseline's errors, "param baseline: duplicate %s/%d".
base::Expected<Settings> DecodeSettings(const Config& config);

// The baseline in its order, or "param baseline: select at least one
// listener", "param baseline: at most 256 listeners", "param
// baseline[%d]: want mapping", "... unknown field %q", "....protocol: want
// tcp or udp", "....port: want 1 through 65535", "....scopes: select at
// least one scope", "....scopes[%d]: unsupported scope", "....scopes:
// duplicate %q", "....process: want 1 through 64 bytes".
base::Expected<std::vector<Baseline>> DecodeBaseline(const base::Value* value);

// CanonicalHash over "protocol/port/[scopes]/process", one field per entry.
std::string BaselineHash(const std::vector<Baseline>& baseline);

}  // namespace rarada::sensor::listeningports
