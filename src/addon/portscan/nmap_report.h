// Reading nmap's XML report: the one scanned host, its listed ports and the
// port groups nmap folded together, sorted into open, closed and the rest,
// and the drift of the open ports against a baseline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rarada::addon::portscan {

// One <port> of the report.
struct PortEntry {
  int port = 0;
  std::string state;
};

struct Classification {
  std::vector<int> open;    // ascending
  std::vector<int> closed;  // ascending
  std::vector<int> other;   // filtered, unfiltered and the combined states; ascending
  // Some <extraports> group holds ports that may be open: a state other than "closed".
  bool extra_not_closed = false;
};

struct NmapReport {
  bool host_up = false;
  Classification ports;  // empty unless the host was up
};

// Only elements directly inside the one that names them are read; no
// document type is processed and no entity it declares is expanded.
base::Expected<NmapReport> ParseNmapXml(std::string_view xml);

// `extraports_states`: the state of each <extraports> group.
Classification ClassifyPorts(const std::vector<PortEntry>& ports, const std::vector<std::string>& extraports_states);

struct Drift {
  std::vector<int> unexpected;    // open, not in the baseline
  std::vector<int> missing;       // in the baseline, closed
  std::vector<int> undetermined;  // in the baseline, state unknown
};

Drift Diff(const std::vector<int>& baseline, const Classification& ports);

}  // namespace rarada::addon::portscan
