// The digest of a unit's files (its fragment and drop-ins) that tells an
// edit of any of them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace rarada::sensor::servicewatch {

inline constexpr std::size_t kMaxUnitFileBytes = 1048576;

// Over the non-empty paths in byte order, each path and its content as
// fields of observe::CanonicalHash; empty when there is none. A link is
// followed. Each file is opened once and judged by that descriptor, so
// what is read is what was checked: not a regular file, or more than
// 1 MiB (also when it grows while being read), gives "unsafe unit file
// %q"; the file system's own errors are returned as they are.
base::Expected<std::string> HashUnitFiles(std::vector<std::string> paths);

}  // namespace rarada::sensor::servicewatch
