// What the browser runner needs of the host it runs on: a group's numeric
// id, and the directories it owns. A directory the runner re-owns and
// re-modes must be its own: a shared one ("/", /tmp, a directory that
// holds other programs' files) would be handed to the agent's group or
// locked away from everyone else.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::browser::host {

// The id of group `name` in the system's group database: the lookup's own
// error, or "group %s: unknown group".
base::Expected<gid_t> LookupGroup(const std::string& name);
using GroupFunc = std::function<base::Expected<gid_t>(const std::string& name)>;

// Which entries of a directory belong to the runner.
using OwnEntry = std::function<bool(std::string_view name)>;

struct OwnDir {
  std::string path;
  mode_t mode = 0700;
  // Owner root and this group, when set; else the owner stays.
  std::optional<gid_t> group{};
  // Null: any entry (a directory whose content another program of the
  // runner's keeps, such as runsc's state).
  OwnEntry own{};
};

// Makes `dir.path` with any missing parents (mode `dir.mode`) and brings it
// to its owner and mode, through a descriptor opened without following a
// final link. Refused first: "/", a directory that is world-writable or
// sticky, and one holding an entry that `own` does not accept: "%s is not
// the runner's own directory: ...".
base::Expected<void> ClaimDir(const OwnDir& dir);

}  // namespace rarada::browser::host
