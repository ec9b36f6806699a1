// A repeating beat whose value waits in a channel of one: beats that fall
// due while the previous one is still unread collapse into it. A beat
// waiting to be read counts as work in hand (busy.h). Its calls wait on the
// scheduler, with the checks' beats: its workers wait for them, so the
// publish task's beats need no timer thread.
#pragma once

#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "runner/busy.h"
#include "runner/scheduler.h"

namespace rarada::runner {

class Beat {
 public:
  // The first beat one `period` (> 0) from now on the scheduler's clock.
  Beat(Scheduler& scheduler, base::Duration period, Busy& busy);
  ~Beat();
  Beat(const Beat&) = delete;
  Beat& operator=(const Beat&) = delete;

  const base::Chan<base::MonoTime>& C() const { return c_; }

 private:
  void Arm(base::MonoTime due);
  void Fire(base::MonoTime due);

  Scheduler& scheduler_;
  const base::Duration period_;
  Busy& busy_;
  base::Chan<base::MonoTime> c_{1};
  std::mutex mu_;
  bool stopped_ = false;
  base::ScheduledCall call_;
};

}  // namespace rarada::runner
