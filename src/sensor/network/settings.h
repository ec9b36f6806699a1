// The `with:` settings of a network sensor entry: which interfaces and
// ports are watched, the window, the remote prefix lengths and budget, and
// whether the accepting process is named.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::sensor::network {

struct Settings {
  std::string id;
  std::vector<std::string> interfaces;  // at least one, in the configured order
  std::vector<std::uint16_t> ports;     // empty: every port; distinct, in the configured order
  base::Duration window = std::chrono::seconds(60);
  int v4_bits = 24;
  int v6_bits = 64;
  std::int64_t max_prefixes = 4096;
  bool process_metadata = false;
};

// The first problem, in the order the keys are read: "unknown param(s):
// ...", "param interfaces: select at least one interface", "param
// direction: %q, only ingress is supported", "param ports: %d outside
// 1..65535", "param ports: duplicate %d", "param window: want 1s through
// 1h", "param remote_prefix_v4: want 0 through 32", "param
// remote_prefix_v6: want 0 through 128", "param process_metadata:
// explicit ports are required", "param process_metadata: at most 256 ports
// are supported", "param prefix_budget: want 1 through 65536", or a
// reader's own error. The sensor keeps no state, so `state_dir` is unused.
base::Expected<Settings> DecodeSettings(const std::string& id, const base::ValueMap& params,
                                        const std::string& state_dir);

}  // namespace rarada::sensor::network
