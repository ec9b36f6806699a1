// System: the real command runner. It starts only the programs named when
// it was made, gives each run a process group of its own, caps what the
// program writes, kills the group when the caller's context ends and, once
// the program has exited, whatever the program left behind in its group.
// The children never see the agent's credentials in their environment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "exec/credential_variables.h"
#include "exec/exec.h"
#include "exec/exit_watch.h"

namespace rarada::exec {

// How long output is still read after the program has exited, and how long
// a group kill waits before the leader itself gets SIGKILL.
inline constexpr base::Duration kWaitDelay = std::chrono::seconds(5);

// Kills the process group whose id is `pid`.
using KillGroupFunc = std::function<base::Expected<void>(pid_t pid)>;
using OpenWatchFunc = std::function<base::Expected<std::unique_ptr<ExitWatch>>(pid_t pid)>;

// Sends SIGKILL to the process group `pid`.
base::Expected<void> SigkillGroup(pid_t pid);

class System final : public Runner {
 public:
  // Every variable `credentials` names is removed from each child's
  // environment, as it names them at the run; without it only
  // kIngestTokenVariable.
  System(std::set<std::string> allowed, KillGroupFunc kill_group, OpenWatchFunc open_watch,
         std::shared_ptr<const CredentialVariables> credentials, base::Clock& clock);

  Outcome Run(const base::Context& ctx, const Command& command) override;

 private:
  std::set<std::string> allowed_;
  KillGroupFunc kill_group_;
  OpenWatchFunc open_watch_;
  std::shared_ptr<const CredentialVariables> credentials_;
  base::Clock& clock_;
};

// A System allowing exactly `allowed` (compared as written: "nmap" does not
// allow "/usr/bin/nmap"), with SigkillGroup, NewExitWatch and the system
// clock. `credentials` names the variables that hold the agent's
// credentials (the configured ingest, agent and fleet token variables).
std::unique_ptr<System> NewSystem(std::vector<std::string> allowed,
                                  std::shared_ptr<const CredentialVariables> credentials = nullptr);

}  // namespace rarada::exec
