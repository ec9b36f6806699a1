// "files.json": the inventory kept across restarts, as a state record of
// version 1 holding {"entries": [...sorted by path...], "omitted": n}.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "sensor/filewatch/inventory.h"

namespace rarada::sensor::filewatch {

inline constexpr std::int64_t kStateVersion = 1;
inline constexpr const char* kStateFile = "files.json";

// The stored inventory, checked by Canonicalize against `budget`; the
// record's errors and Canonicalize's are returned unchanged.
base::Expected<Snapshot> LoadState(const std::string& path, std::int64_t budget);

// Replaces the file with `snapshot` (entries null when there are none).
base::Expected<void> StoreState(const std::string& path, const Snapshot& snapshot);

}  // namespace rarada::sensor::filewatch
