// The runner's view of the assignment poller: what the heartbeat reports
// about the server-owned set. Kept free of heavy includes so the poller can
// implement it without pulling the runner in.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"

namespace rarada::runner {

struct AssignmentStatus {
  bool known = false;              // a set has been received or loaded
  std::string version{};
  std::int64_t count = 0;          // checks in the held set
  std::int64_t rejected = 0;       // assignments refused in the last set
  base::Duration age{0};           // since the set was applied, on the monotonic clock
  std::int64_t observed_slots = 0;
};

class AssignmentSource {
 public:
  virtual ~AssignmentSource() = default;
  // Called from the publish task at any time; `now` is the runner's
  // monotonic time, so that a step of the wall clock never moves the age.
  virtual AssignmentStatus Status(base::MonoTime now) = 0;
};

}  // namespace rarada::runner
