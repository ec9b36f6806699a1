// `rarada agent --check`: proves the configuration, the credentials and
// the directories without running or creating anything, and prints a
// summary.
#pragma once

#include <string>

#include "addon/registry.h"
#include "base/error.h"
#include "cmd/rarada/output.h"
#include "config/config.h"
#include "sensor/sensor.h"

namespace rarada::cmd {

// Prefix of the temporary directory that proves a directory writable.
inline constexpr std::string_view kProbePrefix = ".rarada-check-";

// Proves that the directory `path` could be created and written: from its
// nearest existing ancestor (the path itself when it exists), which must
// be a directory or a link to one, a temporary directory is made and
// removed again. "%s does not resolve to a directory", "%s is not a
// directory", "%s: not writable: %w", "remove probe dir %s: %w".
base::Expected<void> ProbeCreatable(const std::string& path);

// The spool check, then the state check, then the summary lines on `out`:
// "config ok: ...", "spool dir ok: ..." and, when a state directory is
// needed, "state dir ok: ...".
base::Expected<void> RunAgentCheck(const addon::Registry& addons, const sensor::Registry& sensors, Output& out,
                                   const config::Config& cfg, const config::LookupEnv& lookup);

}  // namespace rarada::cmd
