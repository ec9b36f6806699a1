// Whole-file reads and writes whose failures carry the errno
// (base::SysErrno), so callers can tell "does not exist" from the rest.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::base {

// The whole content of `path`, whatever kind of file it is: "open <path>:
// ...", "read <path>: ...".
Expected<std::string> ReadFile(const std::string& path);

// mkdir -p with `mode` for the directories it makes; an existing directory
// is left as it is: "mkdir <path>: ...".
Expected<void> MkdirAll(const std::string& path, mode_t mode);

// Writes all of `data` to `fd`, finishing short writes: "write <path>: ...".
Expected<void> WriteAll(int fd, std::string_view data, std::string_view path);

// Replaces `path` whole, so a reader sees the old file or the new one and
// never a mix: `data` goes to "<path>.<number>.tmp" beside it (created
// exclusively, mode 0600), is synced, and is renamed into place; on any
// failure the temporary file is removed and the old file stays. Failures
// read "create temp file: ...", "write: ...", "sync: ...", "close: ..." or
// "rename into place: ...".
Expected<void> ReplaceFile(const std::string& path, std::string_view data);

// True when `path` is its own lexical clean form: no empty, "." or ".."
// element after the first and no trailing "/" ("/" alone is clean).
bool IsCleanPath(std::string_view path);

}  // namespace rarada::base
