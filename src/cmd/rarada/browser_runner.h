// `rarada browser-runner`: the root service of a browser box that runs
// each browser check's script in its own sandbox and answers the agent on
// the same box over a unix socket. It reads its flags and configuration,
// sets up logging and signals, and drives the runner's operations in a
// fixed order until it is told to stop.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "cmd/rarada/output.h"

namespace rarada::base {
class Context;
}

namespace rarada::cmd {

base::Expected<void> RunBrowserRunner(const base::Context& ctx, std::span<const std::string> args, Output& out,
                                      Output& err);

}  // namespace rarada::cmd
