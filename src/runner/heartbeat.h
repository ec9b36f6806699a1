// The contents of a heartbeat: the heartbeat event (statistics since the
// last beat, assignment and spool gauges) and a fleet box's statistics.
// Both read and zero the runner's statistics.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addon/registry.h"
#include "base/clock.h"
#include "config/config.h"
#include "report/event.h"
#include "report/heartbeat_body.h"
#include "runner/assignment_source.h"
#include "runner/seams.h"
#include "runner/stats.h"

namespace rarada::runner {

// The sorted names of the addons this agent may run: every registered one,
// a privileged one only when `enabled` names it exactly.
std::vector<std::string> RunnableAddons(const addon::Registry* registry, const std::vector<std::string>& enabled);

class Heartbeats {
 public:
  // Every reference outlives this object; `spool` and `assignments` may be null.
  Heartbeats(const config::Config& cfg, Stats& stats, base::Clock& clock, std::shared_ptr<Spool> spool,
             std::shared_ptr<AssignmentSource> assignments, std::string version, base::MonoTime started_at);

  // The heartbeat event without "region" (added on sending, as for any event).
  report::Event Event();
  // A fleet box's beat: the statistics, and the assignment status they
  // were filled from (its slots and version ride beside them).
  std::pair<report::FleetStats, AssignmentStatus> Fleet();
  // The beat that the last Event or Fleet built was neither sent nor
  // spooled: what it took goes back, so the next beat reports it.
  void GiveBack();

 private:
  // What one beat took from the statistics and the gauges' last readings.
  struct Taken {
    Snapshot snapshot;
    std::optional<std::uint64_t> spool_drops_before{};  // the reading before this beat's
    std::uint64_t spool_drops_read = 0;
    bool fleet = false;
    std::optional<base::MonoTime> fleet_beat_before{};
  };
  struct SpoolReading {
    std::uint64_t drops = 0;
    bool over_cap = false;
    bool unreadable = false;
  };
  AssignmentStatus Assignments();
  void ReadAssignmentGauges(base::ValueMap& keys);
  SpoolReading ReadSpoolGauges(base::ValueMap& keys);
  double UptimeSeconds();

  const config::Config& cfg_;
  // Counted at the start: the runner lets the checks' settings go once
  // every check task holds its own.
  const std::size_t configured_checks_;
  Stats& stats_;
  base::Clock& clock_;
  std::shared_ptr<Spool> spool_;
  std::shared_ptr<AssignmentSource> assignments_;
  const std::string version_;
  const base::MonoTime started_at_;
  std::optional<base::MonoTime> last_fleet_beat_;
  std::optional<Taken> taken_;
};

}  // namespace rarada::runner
