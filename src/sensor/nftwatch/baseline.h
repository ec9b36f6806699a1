// `baseline.json`: the last ruleset hash the sensor reported or accepted,
// as {"version":1,"hash":"<64 hex>"} directly in the instance's state
// directory.
#pragma once

#include <string>

#include "base/error.h"

namespace rarada::sensor::nftwatch {

inline constexpr const char* kBaselineFile = "baseline.json";

// The stored hash. An empty directory, like a missing file, gives an
// ENOENT error (observe::IsNotExist); other failures: the read error,
// "decode baseline: %w", "invalid baseline schema or hash" (a version
// other than 1, a hash not of 64 bytes). Keys are matched whatever their
// letter case; other keys are ignored.
base::Expected<std::string> LoadBaseline(const std::string& dir);

// Replaces the file atomically and durably through base::ReplaceFile.
// Errors: "state directory is required", "create baseline directory: %w",
// "create baseline temp file: %w", the chmod error, "write baseline: %w",
// "sync baseline: %w", "close baseline: %w", "replace baseline: %w", "open
// baseline directory: %w", "sync baseline directory: %w", "close baseline
// directory: %w".
base::Expected<void> StoreBaseline(const std::string& dir, const std::string& hash);

}  // namespace rarada::sensor::nftwatch
