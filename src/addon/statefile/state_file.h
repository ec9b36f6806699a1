// The one JSON file a stateful addon keeps per check in the state directory
// the runner gives it: named by the check id's SHA-256, replaced whole
// through a temporary file and a rename so a reader never sees half a
// record, and read with a size bound so a damaged file cannot grow a run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::addon::statefile {

// "<dir>/<hex SHA-256 of check_id>.json", cleaned lexically.
std::string StatePath(std::string_view dir, std::string_view check_id);

// The payload of a file that could not be opened at all, as opposed to one
// opened and then found unfit; base::ErrnoOf still gives its errno.
struct NotOpened {};

// The whole file, at most `max_bytes`, refused unless it is a regular file
// (opened without blocking, so a FIFO cannot hang the reader). A larger file
// fails with "<path> exceeds <max_bytes> bytes".
base::Expected<std::string> ReadStateFile(const std::string& path, std::size_t max_bytes);

struct WriteOptions {
  // fsync the temporary file before the rename.
  bool sync = false;
  // The context of a failed write, which the two addons word differently.
  std::string_view write_context = "write state";
};

// Writes `data` to "<base>.<random>.tmp" beside `path` (mode 0600) and
// renames it over `path`; the directory is not synced. Failures read
// "create temp state: ...", "chmod temp state: ...", "<write_context>: ...",
// "sync temp state: ...", "close temp state: ..." or "rename state: ...";
// on every way out the temporary name is gone.
base::Expected<void> WriteStateFile(const std::string& path, std::string_view data, const WriteOptions& options);

}  // namespace rarada::addon::statefile
