// The snapshot a host metrics check keeps as the baseline of its next run,
// and how it is stored: a small JSON record decoded strictly (no unknown,
// repeated or missing keys), since a damaged baseline must never turn into
// plausible but wrong rates.
#pragma once

#include <cstdint>
#include <string>

#include "addon/hostmetrics/snapshot.h"
#include "base/error.h"

namespace rarada::addon::hostmetrics {

inline constexpr std::size_t kMaxStateBytes = 16384;

struct PersistedState {
  std::int64_t version = 1;
  std::int64_t unix_nano = 0;
  CpuTimes cpu;
  std::int64_t logical_cpus = 0;
  std::int64_t effective_cpus = 0;
  VmSample vm;
};

PersistedState StateFromSnapshot(const Snapshot& snapshot);

// Version 1, a positive time and CPU counts, and counters that add up.
bool ValidState(const PersistedState& state);

struct LoadedState {
  std::string reason;  // "none", "first-sample", "state-unreadable" or "state-invalid"
  PersistedState state;
};

// Never an error: what is wrong with the file is the reason.
LoadedState LoadState(const std::string& path);

// Compact, keys in the record's order; fails only as a JsonWriter can.
base::Expected<std::string> EncodeState(const PersistedState& state);

// Synced to disk before the rename: "encode state: ...", "encoded state
// exceeds 16384 bytes", "create temp state: ...", "chmod temp state: ...",
// "write temp state: ...", "sync temp state: ...", "close temp state: ...",
// "rename state: ...".
base::Expected<void> SaveState(const std::string& path, const PersistedState& state);

}  // namespace rarada::addon::hostmetrics
