// `baseline.json`: the last ruleset hash the sensor reported or accepted,
// as {"version":1,"hash":"<64 hex>","form":4} directly in the instance's
// state directory.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace rarada::sensor::nftwatch {

inline constexpr const char* kBaselineFile = "baseline.json";

// The shape of the object records the hash is taken over. A hash taken
// over records of another shape (a file without "form" was written over
// the records of the earlier listing; before form 4 a rule's place in its
// chain and the order of a device list were not what they are now, and
// set elements were not hashed one by one) says nothing about the ruleset
// now: it is not compared, and a new baseline is taken instead.
inline constexpr std::int64_t kRecordForm = 4;

// A readable baseline whose hash was taken over records of another form.
const base::Error& ErrBaselineOfOtherForm();

// The stored hash. An empty directory, like a missing file, gives an
// ENOENT error (observe::IsNotExist); other failures: the read error,
// "decode baseline: %w", "invalid baseline schema or hash" (a version
// other than 1, a hash not of 64 bytes), ErrBaselineOfOtherForm. Keys are
// matched whatever their letter case; other keys are ignored.
base::Expected<std::string> LoadBaseline(const std::string& dir);

// Replaces the file atomically and durably through base::ReplaceFile.
// Errors: "state directory is required", "create baseline directory: %w",
// "create baseline temp file: %w", the chmod error, "write baseline: %w",
// "sync baseline: %w", "close baseline: %w", "replace baseline: %w", "open
// baseline directory: %w", "sync baseline directory: %w", "close baseline
// directory: %w".
base::Expected<void> StoreBaseline(const std::string& dir, const std::string& hash);

}  // namespace rarada::sensor::nftwatch
