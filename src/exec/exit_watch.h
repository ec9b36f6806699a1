// Watching a child for its exit without reaping it: while the exited leader
// stays unreaped its process id, and with it its process group's id, cannot
// be reused, so a kill sent to the group cannot reach an unrelated process.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/chan.h"
#include "base/error.h"

namespace rarada::exec {

class ExitWatch {
 public:
  virtual ~ExitWatch() = default;
  // Waits until the watching task has finished.
  virtual void Close() = 0;
  // Closed once the watched process has exited (or the watch failed).
  virtual const base::Chan<char>& Done() const = 0;
  // The watch's error, set before Done closes; empty for a normal exit.
  virtual base::Error Err() const = 0;
};

// Starts a task that waits with waitid(WEXITED | WNOWAIT) for `pid`, which
// must be a child of this process. A vanished child (ECHILD, ESRCH) counts
// as exited; any other failure is the watch's error. Never fails to start.
base::Expected<std::unique_ptr<ExitWatch>> NewExitWatch(pid_t pid);

}  // namespace rarada::exec
