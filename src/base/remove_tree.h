// Removing a directory tree that someone less trusted could write into:
// every directory is opened relative to its parent without following a
// symbolic link (O_NOFOLLOW | O_DIRECTORY) and its entries are removed
// through that descriptor (unlinkat), so no link or renamed directory can
// turn the removal onto a path outside the tree. Directories of another
// file system than the tree's top (a mount inside it) are never entered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rarada::base {

// Removes `path` with everything below it; a missing `path` is no error,
// and a final symbolic link is removed itself, never followed. The path up
// to its last element is trusted and opened as it is. Removal goes on past
// a failure and gives the first one: "remove <path>: ...", with the errno
// (EXDEV for a mount point left in place, ELOOP beyond 256 levels).
Expected<void> RemoveTree(const std::string& path);

// The same for the entry `name` of the open directory `dir_fd`.
Expected<void> RemoveTreeAt(int dir_fd, std::string_view name, std::string_view shown);

// Appends the names of the open directory's entries ("." and ".." left
// out) through a descriptor of its own, so `dir_fd` stays as it was. Gives
// 0, or the errno of a listing that failed (what was listed stays).
int ListNamesAt(int dir_fd, std::vector<std::string>& names);

}  // namespace rarada::base
