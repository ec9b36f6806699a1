// A point on the monotonic scale plus a duration, or nothing when the sum
// lies beyond the scale (an interval of centuries never fires rather than
// wrapping into the past).
#pragma once

#include <optional>

#include "base/duration.h"

namespace rarada::runner {

inline std::optional<base::MonoTime> Later(base::MonoTime at, base::Duration d) {
  if (d > base::Duration::zero() && d > base::MonoTime::max() - at) return std::nullopt;
  return at + d;
}

}  // namespace rarada::runner
