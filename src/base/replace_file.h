// The one durable way to replace a file whole: a reader sees the old file or
// the new one, never a mix, and once the call returns the new file survives
// a power cut. The new content goes to an exclusive temporary file beside
// the target, "<name>.<16 hex digits>.tmp" (mode 0600), which is written,
// synced, closed with its result checked, renamed over the target, and then
// the directory is synced. Before the rename every failure removes the
// temporary file and leaves the old file as it was.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::base {

// The context each step's failure is wrapped in ("<step>: <cause>"), so each
// file keeps the error texts its format gives. An empty step returns the
// cause as it is.
struct ReplaceSteps {
  std::string_view create = "create temp file";
  std::string_view chmod = "chmod temp file";
  std::string_view write = "write";
  std::string_view sync = "sync";
  std::string_view close = "close";
  std::string_view rename = "rename into place";
  std::string_view open_dir = "open directory";
  std::string_view sync_dir = "sync directory";
  std::string_view close_dir = "close directory";
};

// Writes the new content to the open temporary file `fd` (named
// `temp_path`); its error is wrapped in ReplaceSteps::write.
using ReplaceWriter = std::function<Expected<void>(int fd, const std::string& temp_path)>;

Expected<void> ReplaceFileWith(const std::string& path, const ReplaceWriter& write, const ReplaceSteps& steps = {});

Expected<void> ReplaceFile(const std::string& path, std::string_view data, const ReplaceSteps& steps = {});

// True when `name` is a temporary name ReplaceFile makes for `target_name`;
// with an empty `target_name`, for any target.
bool IsReplaceTemporary(std::string_view name, std::string_view target_name);

// Removes what a replace of `path` that was cut short (a crash, kill -9)
// left beside it. Only the owner of `path` calls it, when no replace of
// `path` can be under way. Failures are ignored; a leftover that stays is
// tried again at the next start.
void RemoveReplaceLeftovers(const std::string& path);

// The same for every file of the temporary pattern in `dir`: for the owner
// of a whole directory, when it opens it and before anything writes there.
void RemoveReplaceLeftoversIn(const std::string& dir);

// The same in the open directory `dir_fd`, for an owner that opened it
// without following a link.
void RemoveReplaceLeftoversAt(int dir_fd);

}  // namespace rarada::base
