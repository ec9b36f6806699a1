// Reading the text that Debian's traceroute prints: the header line that
// names the target address and one line per hop with its address and the
// round-trip times of its probes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exec/exec.h"

namespace rarada::addon::traceroute {

struct Hop {
  int number = 0;
  std::string addr;               // the first address of the line; empty when no probe was answered
  std::vector<double> rtt_millis;  // in the order printed
};

struct Trace {
  std::string target;  // from the header line; empty when there is none
  std::vector<Hop> hops;

  // Some hop answered some probe.
  bool Responded() const;
  // The last hop is the header's target.
  bool ReachedTarget() const;
};

// The hops' addresses in order, "*" for a hop without one.
std::vector<std::string> HopAddrs(const Trace& trace);
// HopAddrs joined with ",".
std::string PathKey(const std::vector<std::string>& path);

// Standard output, a line feed and standard error, as one text: the header
// may stand in either stream.
Trace ParseOutput(const exec::Output& output);
Trace ParseTrace(std::string_view text);
// False when the line is no hop line.
bool ParseHopLine(std::string_view line, Hop& hop);

}  // namespace rarada::addon::traceroute
