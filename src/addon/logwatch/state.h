// Where a log watch check left off: the offset to resume at, and a
// fingerprint of the file's head that tells a rotated or rewritten file
// from the same file grown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace rarada::addon::logwatch {

struct State {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::string head_hash;
  std::int64_t head_len = 0;
};

// The stored state, or nothing when the file is missing, unreadable, not
// a JSON object of the record's shape, or holds a negative count.
std::optional<State> LoadState(const std::string& path);

// Replaces the state file: "encode state: ...", "create temp state: ...",
// "chmod temp state: ...", "write state: ...", "close temp state: ...",
// "rename state: ...".
base::Expected<void> SaveState(const std::string& path, const State& state);

}  // namespace rarada::addon::logwatch
