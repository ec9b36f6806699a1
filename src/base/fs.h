// Whole-file reads and writes whose failures carry the errno
// (base::SysErrno), so callers can tell "does not exist" from the rest.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::base {

// The whole content of `path`, whatever kind of file it is and however
// large: only for files the caller made itself (tests reading back what the
// code under test wrote). A file that configuration, a state directory or
// the host names goes through ReadRegularFile. "open <path>: ...", "read
// <path>: ...".
Expected<std::string> ReadFile(const std::string& path);

// mkdir -p with `mode` for the directories it makes; an existing directory
// is left as it is: "mkdir <path>: ...".
Expected<void> MkdirAll(const std::string& path, mode_t mode);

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
