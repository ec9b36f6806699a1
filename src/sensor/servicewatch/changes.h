// The differences between two snapshots and the observations the sensor
// makes of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/sensor.h"
#include "sensor/servicewatch/unit.h"

namespace rarada::sensor::servicewatch {

struct UnitChange {
  // The unit's new active state for a lifecycle change; otherwise
  // "command-changed", "unit-files-changed", "appeared" or "disappeared".
  std::string kind;
  std::optional<Unit> before;  // absent for "appeared"
  std::optional<Unit> after;   // absent for "disappeared"

  const Unit& Subject() const { return after ? *after : *before; }
};

// Sorted by unit name, then by kind, both in byte order. LoadState and
// NRestarts changes alone are no change.
std::vector<UnitChange> DiffSnapshots(const Snapshot& earlier, const Snapshot& later);

// "unknown" for an empty result, the seven known words as they are, else "other".
std::string ResultCategory(std::string_view result);

Observation LifecycleObservation(const UnitChange& change, std::string_view trigger);
// The entry into a restart loop (with the restarts counted in the window)
// or its end (`entered` false, count 0).
Observation RestartObservation(const Unit& unit, bool entered, std::int64_t count_in_window,
                               std::string_view trigger);
Observation BaselineObservation(const Snapshot& snapshot);
Observation HealthObservation(std::string_view reason, std::uint64_t losses);

}  // namespace rarada::sensor::servicewatch
