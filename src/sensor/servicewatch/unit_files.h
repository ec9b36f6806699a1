// The digest of a unit's files (its fragment and drop-ins) that tells an
// edit of any of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rarada::sensor::servicewatch {

inline constexpr std::size_t kMaxUnitFileBytes = 1048576;

// Stands in the hash for a file that is gone: a first field no path can
// be (a path holds no NUL), so no set of present files hashes the same.
inline constexpr std::string_view kMissingUnitFileMarker{"\0missing", 8};

// Over the non-empty paths in byte order, each path and its content as
// fields of observe::CanonicalHash; empty when there is none. A link is
// followed. A file that does not exist (deleted, or replaced, under a
// loaded unit) gives the two fields kMissingUnitFileMarker and its path,
// so its removal reads as a change of the unit's files. Each file is
// opened once and judged by that descriptor, so what is read is what was
// checked: not a regular file, or more than 1 MiB (also when it grows
// while being read), gives "unsafe unit file %q"; the file system's
// other errors are returned as they are.
base::Expected<std::string> HashUnitFiles(std::vector<std::string> paths);

}  // namespace rarada::sensor::servicewatch
