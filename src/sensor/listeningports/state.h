// "listeners.json": the last snapshot the sensor compared, with the hash
// of the baseline in force when it was written.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "sensor/listeningports/model.h"

namespace rarada::sensor::listeningports {

inline constexpr std::int64_t kStateVersion = 1;

struct StoredState {
  std::string baseline_hash;
  Snapshot snapshot;
};

// The record's errors unchanged (a missing file is the not-exist error);
// a value outside the listener model's own bounds (a negative count, a
// listener that is invalid, repeated or has more than 8 owners, a command
// that is not bounded, more listeners than `budget`) is ErrCorruptState
// itself.
base::Expected<StoredState> LoadState(const std::string& path, std::int64_t budget);

base::Expected<void> StoreState(const std::string& path, const Snapshot& snapshot, const std::string& baseline_hash);

}  // namespace rarada::sensor::listeningports
