// The JSON bodies of the two heartbeat routes: the agent heartbeat (the
// heartbeat event's text with the addon names) and the fleet heartbeat (the
// box's slots, set version, build and statistics).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "report/event.h"

namespace rarada::report {

// A fleet box's statistics since its last heartbeat; every key is sent.
struct FleetStats {
  std::uint64_t checks_run = 0;
  std::uint64_t checks_failed = 0;
  double check_ms_avg = 0;
  double check_ms_max = 0;
  double skew_ms_max = 0;
  double queue_wait_ms_max = 0;
  std::int64_t queue_depth_max = 0;
  std::uint64_t spool_sent = 0;
  std::uint64_t spool_spooled = 0;
  std::uint64_t spool_rejected = 0;
  std::uint64_t spool_dropped = 0;
  std::uint64_t supervisor_restarts = 0;
  double uptime_seconds = 0;
  std::int64_t assignments = 0;
  std::int64_t assignments_rejected = 0;
  double assignment_age_s = 0;
  double interval_seconds = 0;

  friend bool operator==(const FleetStats&, const FleetStats&) = default;
};

// {"message", "level", "keys" (left out when empty), "tags" (left out when
// empty), "rarada" (the addon names, [] when none)}; the event's assignment
// id, browser record and trigger are not sent. A failure reads
// "encode heartbeat: ...".
base::Expected<std::string> EncodeAgentHeartbeat(const Event& event, const std::vector<std::string>& addons);

// {"observed_slots" (never negative), "version", "agent_version",
// "agent_commit" (left out when empty), "stats" (left out when none)}.
base::Expected<std::string> EncodeFleetHeartbeat(std::int64_t observed_slots, std::string_view set_version,
                                                 std::string_view agent_version, std::string_view agent_commit,
                                                 const std::optional<FleetStats>& stats);

}  // namespace rarada::report
