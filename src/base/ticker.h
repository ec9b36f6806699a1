// A ticker delivers the clock's wall time on C() once per period. C() holds
// one beat: beats missed while nobody received collapse into one, so a slow
// receiver never finds a backlog.
#pragma once

#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"

namespace rarada::base {

class Ticker {
 public:
  // The first beat comes one `period` (> 0) from now.
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<WallTime>& C() const { return c_; }

  // No beats after this returns. A beat already in C() stays there.
  void Stop();
  // Restarts the beats with `period` (> 0), the next one a period from now.
  void Reset(Duration period);

 private:
  void Beat(MonoTime due);
  void ArmLocked(MonoTime due);

  Clock& clock_;
  Chan<WallTime> c_{1};
  std::mutex mu_;
  Duration period_;
  bool stopped_ = false;
  ScheduledCall call_;
};

}  // namespace rarada::base
