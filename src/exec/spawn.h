// Starting the child process itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace rarada::exec {

// Starts `path` with `argv` (argv[0] included) and exactly `envp` as a new
// process-group leader: standard input from /dev/null, standard output and
// standard error onto `out_fd` and `err_fd`, no other descriptor, every
// signal at its default disposition and none blocked (the agent ignores
// SIGPIPE and blocks SIGINT/SIGTERM; a child must not inherit either).
base::Expected<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& envp, int out_fd, int err_fd);

}  // namespace rarada::exec
