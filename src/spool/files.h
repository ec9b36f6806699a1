// The few file-system steps the spool takes, as error values whose causes
// carry the errno (base::SysErrno) so callers can tell "does not exist"
// from other failures.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"

namespace rarada::spool {

// The names in `dir` that end in `suffix` and whose directory entries do
// not say "directory", in no particular order: "open|readdirent <dir>: ...".
base::Expected<std::vector<std::string>> ListNames(const std::string& dir, const std::string& suffix);

struct FileInfo {
  bool is_dir;
  std::int64_t size;
};
// lstat(2): the entry itself, a symbolic link not followed: "lstat <path>: ...".
base::Expected<FileInfo> Lstat(const std::string& path);

// Creates `path` with mode 0600, writes `data` and syncs it to disk before
// closing it, so that a rename of it afterwards never names an empty file
// after a power cut; an existing `path` is left alone (EEXIST).
base::Expected<void> WriteNewFile600(const std::string& path, const std::string& data);

// An exclusive lock on the open directory that lasts while `dir_fd` stays
// open; EWOULDBLOCK when another open of it holds the lock already.
base::Expected<void> LockDir(int dir_fd, const std::string& dir);

// fsync(2) of the directory, so that the names created or renamed in it
// survive a power cut: "fsync <dir>: ...".
base::Expected<void> SyncDir(int dir_fd, const std::string& dir);

// Moves `from` to `to` unless `to` exists (then EEXIST), also on file
// systems without RENAME_NOREPLACE.
base::Expected<void> RenameNoReplace(const std::string& from, const std::string& to);

// unlink(2): "remove <path>: ...".
base::Expected<void> RemoveFile(const std::string& path);

}  // namespace rarada::spool
