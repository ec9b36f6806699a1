// The one JSON file a stateful addon keeps per check in the state directory
// the runner gives it: named by the check id's SHA-256, replaced whole and
// durably through base::ReplaceFile so a reader never sees half a record,
// and read with a size bound so a damaged file cannot grow a run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::addon::statefile {

// "<dir>/<hex SHA-256 of check_id>.json", cleaned lexically.
std::string StatePath(std::string_view dir, std::string_view check_id);

// The whole file, at most `max_bytes`, through base::ReadRegularFile: only a
// regular file, and no link in its place. base::ReadFailureOf tells a file
// that could not be opened at all from one opened and then found unfit.
base::Expected<std::string> ReadStateFile(const std::string& path, std::size_t max_bytes);

struct WriteOptions {
  // The context of a failed write, which the two addons word differently.
  std::string_view write_context = "write state";
};

// Replaces `path` with `data` through base::ReplaceFile (the file and its
// directory synced). Failures read "create temp state: ...", "chmod temp
// state: ...", "<write_context>: ...", "sync temp state: ...", "close temp
// state: ...", "rename state: ...", "open state directory: ...", "sync
// state directory: ..." or "close state directory: ..."; before the rename
// every way out removes the temporary name.
base::Expected<void> WriteStateFile(const std::string& path, std::string_view data, const WriteOptions& options);

}  // namespace rarada::addon::statefile
