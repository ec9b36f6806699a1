// "auth.json": the cursor after which reading resumes, the origins seen
// logging in and the recent failures per group, kept across restarts as a
// state record of version 1.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "sensor/authwatch/normalize.h"
#include "sensor/observe/state_time.h"

namespace rarada::sensor::authwatch {

inline constexpr std::int64_t kStateVersion = 1;

struct FailureState {
  std::vector<observe::Time> timestamps;  // oldest first, at most the failure threshold
  bool alerting = false;                  // the group has given its repeated-failure anomaly
};

struct PersistedState {
  std::string cursor;
  std::map<std::string, observe::Time> seen;  // seen-origin key -> last successful login
  std::map<std::string, FailureState> failures;
};

// The provider, the account category and the remote prefix, each pair
// parted by one NUL byte: the key of both seen origins and failure groups.
std::string EventKey(const AuthEvent& event);

// The stored state. A read failure passes unchanged (a missing file carries
// ENOENT), the record's errors too; a value that breaks the bounds (cursor
// 1 to 2048 bytes; at most `max_prefixes` seen origins with keys of at most
// 128 bytes; at most `max_failures` groups with keys of at most 256 bytes,
// none null, each of at most 100 timestamps in order; no zero time)
// returns ErrCorruptState itself.
base::Expected<PersistedState> LoadState(const std::string& path, std::int64_t max_prefixes,
                                         std::int64_t max_failures);

// "refuse to persist empty journal cursor", or StoreRecord's errors.
base::Expected<void> StoreState(const std::string& path, const PersistedState& state);

}  // namespace rarada::sensor::authwatch
