// "units.json": the last snapshot's units and every service's restart
// tracker, kept as a state record of version 1 so that a restarted agent
// reports what changed while it was down.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "sensor/servicewatch/restart.h"
#include "sensor/servicewatch/unit.h"

namespace rarada::sensor::servicewatch {

inline constexpr std::int64_t kStateVersion = 1;
inline constexpr const char* kStateFile = "units.json";
// Units a stored snapshot may hold: the most a sensor entry can configure.
inline constexpr std::int64_t kMaxUnits = 128;

using RestartMap = std::map<std::string, RestartState>;

struct PersistedState {
  std::vector<Unit> units;  // as read
  RestartMap restarts;
  Snapshot snapshot;  // rebuilt from `units`
};

// The record's own errors are returned unchanged (ENOENT for a first
// start); stored units that fail Canonicalize, or a restart entry that is
// null, names a unit of more than 256 bytes or holds more than 100
// timestamps, give ErrCorruptState itself.
base::Expected<PersistedState> LoadState(const std::string& path);

// Writes the snapshot's units sorted by name and every tracker.
base::Expected<void> StoreState(const std::string& path, const Snapshot& snapshot, const RestartMap& restarts);

}  // namespace rarada::sensor::servicewatch
