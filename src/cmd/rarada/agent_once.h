// The assignment poller as the agent command builds it, and `rarada agent
// --once`: the zarn-owned set asked for once and printed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "addon/registry.h"
#include "assign/poller.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cmd/rarada/output.h"
#include "config/config.h"
#include "report/client.h"

namespace rarada::cmd {

// The poller's options on this agent: the agent route through the client,
// or on a fleet box the fleet route with its idle pause and confirmation;
// the cache "assignments.json" in `state_dir`; a 30-second wait.
assign::Options AssignOptions(const addon::Registry& addons, const report::Client& client,
                              const std::string& state_dir, const base::Logger& log, const config::Config& cfg);

// The set as the zarn's wire JSON: sorted by id, indented two spaces a
// level ("[]" when empty), then a newline. No Env is carried, so no secret
// is printed. "encode assignment set: %w".
base::Expected<void> WriteAssignmentSet(Output& out, const std::vector<config::Check>& checks);

// --once: one poll without a wait (the cached set when the zarn does not
// answer), printed on `out`. Creates nothing.
base::Expected<void> RunAgentOnce(const base::Context& ctx, const addon::Registry& addons,
                                  const report::Credentials& creds, const config::Config& cfg, Output& out,
                                  const base::Logger& log, const config::LookupEnv& lookup);

}  // namespace rarada::cmd
