// Opening the watched file without letting a hung open hold the run: the
// open happens on a task of its own, the run waits for it only as long as
// its context lives, and a check whose earlier open never returned does not
// start another, so a stuck mount costs one thread per check, not one per run.
// The opener owns those tasks; destroying it while an open is still stuck
// leaves them to end with the process, so the agent's stop never waits on a
// dead mount.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace rarada::base {
class Context;
class TaskGroup;
}  // namespace rarada::base

namespace rarada::addon::logwatch {

// How the file is opened; a test hands in one that blocks.
using OpenFunc = std::function<int(const char* path)>;

// Read-only, non-blocking (a FIFO without a writer opens at once), never
// as a controlling terminal.
int OpenReadOnly(const char* path);

class Opener {
 public:
  explicit Opener(OpenFunc open = OpenReadOnly);
  ~Opener();

  // The open file, refused unless it is a regular file ("not a regular
  // file"); an open failure keeps its errno; the context's error when it
  // ends first; "an earlier open of this check has not returned" while one
  // is still pending for `check_id`.
  base::Expected<base::UniqueFd> Open(const base::Context& ctx, const std::string& check_id,
                                      const std::string& path) const;

 private:
  struct Pending;
  OpenFunc open_;
  std::shared_ptr<Pending> pending_;
  std::unique_ptr<base::TaskGroup> tasks_;  // last: joined before the members above go
};

}  // namespace rarada::addon::logwatch
