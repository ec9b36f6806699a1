// The agent's three credentials and the fixed prefix with which the zarn's
// credentials of each kind begin. The client checks a credential's kind by
// its prefix before it sends anything; the fake zarn in the tests hands out
// credentials of the same forms.
#pragma once

#include <string>
#include <string_view>

namespace rarada::report {

inline constexpr std::string_view kIngestPrefix = "ing_";
inline constexpr std::string_view kAgentPrefix = "agt_";
inline constexpr std::string_view kFleetPrefix = "flt_";

// Each field is empty when the agent does not hold that credential.
struct Credentials {
  std::string ingest{};  // own checks, sensor observations, heartbeats sent as events
  std::string agent{};   // results of server-owned checks, agent heartbeat, agent poll
  std::string fleet{};   // a fleet box: results, fleet heartbeat, fleet poll, artifacts
};

}  // namespace rarada::report
