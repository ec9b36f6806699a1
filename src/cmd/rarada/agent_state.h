// The agent's state directory: which parts of the configuration keep state
// (their namespaces below it), and its creation when something needs it.
#pragma once

#include <string>
#include <vector>

#include "addon/registry.h"
#include "base/error.h"
#include "base/fs.h"
#include "config/config.h"
#include "sensor/sensor.h"

namespace rarada::cmd {

// Mode of every directory the agent command creates.
inline constexpr unsigned kAgentDirMode = 0700;

// The Stateful addons the configured checks use, in first-use order,
// each once.
std::vector<std::string> StatefulAddonNames(const addon::Registry& addons, const config::Config& cfg);

// Every registered Stateful addon that a zarn assignment may run (any that
// is not local-only), sorted: the namespaces an assigned check may use.
std::vector<std::string> AssignableStatefulAddonNames(const addon::Registry& addons);

// Those addon names, and "<sensor>/<id>" for each configured sensor whose
// sensor is Stateful; sorted.
std::vector<std::string> StatefulNamespaces(const addon::Registry& addons, const sensor::Registry& sensors,
                                            const config::Config& cfg);

// What every directory the agent keeps its files in must be: its own, a
// real directory that nobody else can write to (base::OwnDirRule).
base::OwnDirRule AgentDirRule();

// Creates `dir` and its missing parents, mode 0700 ("create state dir: %w"),
// and opens it, refusing one that is not the agent's own ("state dir: <dir>
// is not the agent's own directory: ...").
base::Expected<base::UniqueFd> CreateStateDir(const std::string& dir);

// The state directory with every namespace created below it, or "" with
// nothing created when no namespace is needed. Each namespace is made and
// opened element by element without following a link, and it, the state
// directory and an existing directory of an addon an assignment may run
// must be the agent's own. What cut-short replaces left is removed from
// each of them (the assigned addons' directories are left to be made when
// one arrives). "create state dir: %w", "state dir: %w", "create state dir
// for %s: %w", "state dir for %s: %w".
base::Expected<std::string> OpenStateDir(const addon::Registry& addons, const sensor::Registry& sensors,
                                         const config::Config& cfg, const config::LookupEnv& lookup);

}  // namespace rarada::cmd
