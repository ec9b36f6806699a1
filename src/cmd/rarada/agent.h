// `rarada agent --config FILE`: the long-running agent. Reads its flags,
// the configuration and the credentials, then checks its directories
// (--check), prints the zarn-owned set (--once), or wires the zarn client,
// the spool, the state directory, a fleet box's artifact uploader, the
// assignment poller and the runner together and runs until SIGINT or
// SIGTERM.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "addon/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/rarada/output.h"
#include "config/config.h"
#include "exec/credential_variables.h"
#include "sensor/sensor.h"

namespace rarada::cmd {

// What the command takes from the machine beyond its arguments.
struct AgentPlatform {
  // The credential variables and the variables of the user's cache
  // directory.
  config::LookupEnv lookup{};
  // A fleet box's browser artifacts (upload::kArtifactsDir).
  std::string artifacts_dir{};
  // Where the configured credential variables are named, once read, for
  // the command runners of `addons` to keep them from every program they
  // start; none: nobody starts programs.
  std::shared_ptr<exec::CredentialVariables> credentials{};
};

// The process environment, the fixed artifact directory and `credentials`.
AgentPlatform ProcessPlatform(std::shared_ptr<exec::CredentialVariables> credentials);

// `args` are the arguments after "agent"; `credentials` is what the command
// runners of `addons` strip. Builds the default sensor registry and runs
// RunAgentWithSensors on the process's platform.
base::Expected<void> RunAgent(const base::Context& ctx, const addon::Registry& addons,
                              std::shared_ptr<exec::CredentialVariables> credentials,
                              std::span<const std::string> args, Output& out, Output& err);

// The command itself. Log lines and the usage text go to `err`; the
// --check summary and the --once set to `out`. Returns after an orderly
// stop once `ctx` ends or the process gets SIGINT or SIGTERM (no error),
// or with the first error of start-up or of the runner.
base::Expected<void> RunAgentWithSensors(const base::Context& ctx, const addon::Registry& addons,
                                         const sensor::Registry& sensors, std::span<const std::string> args,
                                         Output& out, Output& err, const AgentPlatform& platform);

}  // namespace rarada::cmd
