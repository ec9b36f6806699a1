// A connection's deadline on a clock that may not be the connection's own.
#pragma once

#include "base/clock.h"
#include "net/conn.h"

namespace rarada::net {

// Ends `conn`'s reads and writes at `end` on `clock`. The system clock's
// time is the connection's own, so there the end is simply its deadline,
// with no timer to arm and call off for every wait. On another clock (a
// test's) the deadline is cleared and the call given back moves it to the
// present when `end` comes, which cuts a wait at once; it holds until the
// call is dropped. Either way the deadline stays set afterwards: set the
// next one before the next wait.
[[nodiscard]] base::ScheduledCall EndOnClock(Conn& conn, base::Clock& clock, base::MonoTime end);

}  // namespace rarada::net
