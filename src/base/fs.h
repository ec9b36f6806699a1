// Directories and whole-file writes whose failures carry the errno
// (base::SysErrno), so callers can tell "does not exist" from the rest.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace rarada::base {

// mkdir -p with `mode` for the directories it makes; an existing directory
// is left as it is: "mkdir <path>: ...".
Expected<void> MkdirAll(const std::string& path, mode_t mode);

// A directory a program keeps its own files in must be its own: a real
// directory (not a link to one), owned by the program's user (`uid`), and
// writable by no one else, so that nobody else can plant a file there or a
// link in place of what it makes inside. `owner` names the program in the
// refusal: "<path> is not the <owner>'s own directory: it is a symbolic
// link" (or "... it is not a directory", "... it is owned by uid N, not
// M", "... it is writable by its group or others (mode 0777)").
struct OwnDirRule {
  std::string_view owner;
  uid_t uid;
};

// Opens the directory `path` without following a final link and checks it
// against `rule`. A missing one fails with the errno ENOENT ("open <path>:
// ..."), so the caller can make it.
Expected<UniqueFd> OpenOwnDir(const std::string& path, const OwnDirRule& rule);

// OpenOwnDir of `name` below the open directory `at`, `path` naming it in
// errors.
Expected<UniqueFd> OpenOwnDirAt(int at, const std::string& name, const std::string& path, const OwnDirRule& rule);

// OpenOwnDir, first making `path` and its missing parents with `mode` when
// it is not there. A failure to make it is wrapped in `create_step`, any
// other (a refusal too) in `open_step`.
Expected<UniqueFd> MakeOwnDir(const std::string& path, mode_t mode, const OwnDirRule& rule,
                              std::string_view create_step, std::string_view open_step);

// Every element of the relative path `sub` below the open directory
// `parent` (`parent_path` names it in errors): made with `mode` when
// missing, opened without following a link, checked against `rule`. The
// last one is given.
Expected<UniqueFd> MakeOwnDirAt(int parent, const std::string& parent_path, std::string_view sub, mode_t mode,
                                const OwnDirRule& rule);

// Writes all of `data` to `fd`, finishing short writes: "write <path>: ...".
Expected<void> WriteAll(int fd, std::string_view data, std::string_view path);

// fsync(2) of an open file or directory, so that what was written to it
// (or the names made or renamed in a directory) survives a power cut:
// "fsync <path>: ...".
Expected<void> Sync(int fd, std::string_view path);

// True when `path` is its own lexical clean form: no empty, "." or ".."
// element after the first and no trailing "/" ("/" alone is clean).
bool IsCleanPath(std::string_view path);

}  // namespace rarada::base
