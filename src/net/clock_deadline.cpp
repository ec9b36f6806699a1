#include "net/clock_deadline.h"

namespace rarada::net {

base::ScheduledCall EndOnClock(Conn& conn, base::Clock& clock, base::MonoTime end) {
  if (&clock == &base::SystemClock()) {
    conn.SetDeadline(end);
    return {};
  }
  conn.SetDeadline(kNoDeadline);
  return clock.ScheduleAt(end, [&conn] { conn.SetDeadline(base::SteadyNow()); });
}

}  // namespace rarada::net
