// Where the agent keeps its spool and state when the file does not say:
// under the user's cache directory, or the state beside a configured spool.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace rarada::config {

// The directory under the user's cache directory that holds the defaults.
inline constexpr std::string_view kCacheSubdir = "quorlane-addons";

// $XDG_CACHE_HOME when set and not empty (it must be absolute), else
// $HOME/.cache. Errors: "path in $XDG_CACHE_HOME is relative",
// "neither $XDG_CACHE_HOME nor $HOME are defined".
base::Expected<std::string> UserCacheDir(const LookupEnv& lookup);

// "state" beside the spool directory: its parent joined with "state"
// (/var/spool/q gives /var/spool/state, q gives state, /var/spool/q/ gives
// /var/spool/q/state).
std::string DefaultStateDirFor(std::string_view spool_dir);

// agent.zarn.spool_dir, else <cache>/quorlane-addons/spool
// ("resolve default spool dir: %w").
base::Expected<std::string> ResolveSpoolDir(const Config& config, const LookupEnv& lookup);

// agent.state_dir, else DefaultStateDirFor(agent.zarn.spool_dir) when that is
// set, else <cache>/quorlane-addons/state ("resolve default state dir: %w").
base::Expected<std::string> ResolveStateDir(const Config& config, const LookupEnv& lookup);

}  // namespace rarada::config
