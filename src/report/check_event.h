// Events for a check: one for each reported result and one for a check
// that could not run, in the shape every addon's events share (a one-line
// message, a level, keys for machines, sorted tags for filtering).
#pragma once

#include <cstdint>
#include <string_view>

#include "addon/addon.h"
#include "base/error.h"
#include "report/event.h"

namespace rarada::report {

// Reads only the result's status, metrics, labels and detail. `down_level`
// replaces 400 for a down result when it is above 0.
Event FromResult(std::string_view check_id, std::string_view addon_name, std::int64_t down_level,
                 const addon::Result& result);

// Level 400 whatever the check's down level; the error's text (cut to 200
// characters) is the detail, and the reason of an UnknownError anywhere in
// its chain becomes the key "reason".
Event FromCheckError(std::string_view check_id, std::string_view addon_name, const base::Error& err);

// Whether some event of this check can meet the message limit: the
// shortest message either builder makes for it fits.
bool CheckEventsCanFit(std::string_view check_id, std::string_view addon_name);

}  // namespace rarada::report
