// The directory listing both walks of the sensor share (the inventory scan
// and the choice of directories to watch).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace rarada::sensor::filewatch {

struct DirItem {
  std::string name;
  unsigned char type;  // d_type: DT_DIR, DT_REG, ..., DT_UNKNOWN
};

// The names in the directory open at `dirfd`, "." and ".." left out,
// sorted by bytes: "read directory <full_path>: ...".
base::Expected<std::vector<DirItem>> ListSorted(int dirfd, const std::string& full_path);

// Opens `name` under `dirfd` as a directory without following a link.
base::Expected<base::UniqueFd> OpenDirectory(int dirfd, const std::string& name, const std::string& full_path);

// Whether `item` is a directory, asking the file system when the listing
// did not say; a vanished item reads as no directory.
base::Expected<bool> IsDirectory(int dirfd, const DirItem& item, const std::string& full_path);

// The errno values that mean the object is gone or is no longer what the
// walk saw (removed, or replaced by a link or a file) between two steps.
bool Vanished(int errnum);

}  // namespace rarada::sensor::filewatch
