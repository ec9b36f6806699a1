#include "net/clock_deadline.h"

namespace rarada::net {

base::ScheduledCall EndOnClock(Conn& conn, base::Clock& clock, base::MonoTime end) {
  conn.SetDeadline(kNoDeadline);
  return clock.ScheduleAt(end, [&conn] { conn.SetDeadline(kPassedDeadline); });
}

}  // namespace rarada::net
