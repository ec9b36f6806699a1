#include "net/clock_deadline.h"

#include <chrono>

namespace rarada::net {

base::ScheduledCall EndOnClock(Conn& conn, base::Clock& clock, base::MonoTime end) {
  if (&clock == &base::SystemClock()) {
    conn.SetDeadline(end);
    return {};
  }
  conn.SetDeadline(kNoDeadline);
  return clock.ScheduleAt(end, [&conn] { conn.SetDeadline(std::chrono::steady_clock::now()); });
}

}  // namespace rarada::net
