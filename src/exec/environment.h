// The environment a child starts with.
#pragma once

#include <set>
#include <span>
#include <string>
#include <vector>

namespace rarada::exec {

// `own` (the agent's environment) followed by `extra`, where a later entry
// for a name replaces an earlier one in place, and without any variable
// named in `strip` (the agent's credentials never reach a child, not even
// when a caller passes one in `extra`).
std::vector<std::string> ChildEnvironment(std::span<const std::string> own, std::span<const std::string> extra,
                                          const std::set<std::string>& strip);

// The process's environment right now.
std::vector<std::string> OwnEnvironment();

}  // namespace rarada::exec
