// A connection's deadline on the clock a run is timed on.
#pragma once

#include "base/clock.h"
#include "net/conn.h"

namespace rarada::net {

// Ends `conn`'s reads and writes at `end` on `clock`: the deadline is
// cleared, and the call given back sets a passed one when `end` comes on
// the clock, which cuts a wait at once; it holds until the call is
// dropped. The same on every clock, as the connection's own deadlines count
// the kernel's time, which a test's clock does not keep. Either way the
// deadline stays set afterwards: set the next one before the next wait.
[[nodiscard]] base::ScheduledCall EndOnClock(Conn& conn, base::Clock& clock, base::MonoTime end);

}  // namespace rarada::net
