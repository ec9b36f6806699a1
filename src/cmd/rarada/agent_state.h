// The agent's state directory: which parts of the configuration keep state
// (their namespaces below it), and its creation when something needs it.
#pragma once

#include <string>
#include <vector>

#include "addon/registry.h"
#include "base/error.h"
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

// Creates `dir` and its missing parents, mode 0700 ("create state dir: %w").
base::Expected<void> CreateStateDir(const std::string& dir);

// The state directory with every namespace created below it, or "" with
// nothing created when no namespace is needed. What cut-short replaces
// left is removed from it, from each namespace and, for an agent that takes
// assignments, from the directory of every addon an assignment may run
// (which is left to be made when one arrives). "create state dir: %w",
// "create state dir for %s: %w".
base::Expected<std::string> OpenStateDir(const addon::Registry& addons, const sensor::Registry& sensors,
                                         const config::Config& cfg, const config::LookupEnv& lookup);

}  // namespace rarada::cmd
