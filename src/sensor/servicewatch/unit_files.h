// The digest of a unit's files (its fragment and drop-ins) that tells an
// edit of any of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rarada::sensor::servicewatch {

inline constexpr std::size_t kMaxUnitFileBytes = 1048576;

// Each marker stands in the hash, followed by the path, for a file whose
// content is not hashed: a first field no path can be (a path holds no
// NUL), so no set of present files hashes the same.
// A file that is gone (deleted, or replaced, under a loaded unit).
inline constexpr std::string_view kMissingUnitFileMarker{"\0missing", 8};
// A file that is /dev/null: the unit is masked.
inline constexpr std::string_view kMaskedUnitFileMarker{"\0masked", 7};
// A file that is not a regular one (a directory, a FIFO, a device other
// than /dev/null), or larger than 1 MiB: never opened, or not read on.
inline constexpr std::string_view kUnsafeUnitFileMarker{"\0unsafe", 7};

// Over the non-empty paths in byte order, each path and its content as
// fields of observe::CanonicalHash; empty when there is none. A link is
// followed. A file that cannot be hashed as it stands gives its marker and
// its path in place of path and content, so a mask, an unmask or a file
// turned unsafe reads as a change of that unit's files and no unit fails
// for it. Only a regular file is opened, and it is judged again by the
// descriptor, so what is read is what was checked (also when it grows past
// 1 MiB while being read); the file system's other errors are returned as
// they are.
base::Expected<std::string> HashUnitFiles(std::vector<std::string> paths);

}  // namespace rarada::sensor::servicewatch
