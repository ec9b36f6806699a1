// How timings are shown: `Human` for detail texts, `Millis` for every
// "_ms" metric, so all addons print and count time alike.
#pragma once

#include <string>

#include "base/duration.h"

namespace rarada::metric {

// "0.25ms" under 1 ms, then the duration text rounded to 1 ms (under 1 s),
// 10 ms (under 1 min) or 1 s; a negative duration gives "0s".
std::string Human(base::Duration d);

// Rounded to the microsecond (a half away from zero), in milliseconds.
double Millis(base::Duration d);

}  // namespace rarada::metric
