// Turns a sensor's observation into an event, refusing observations that
// lack a kind or message or carry an unknown status.
#pragma once

#include <string_view>

#include "base/error.h"
#include "report/event.h"
#include "sensor/sensor.h"

namespace rarada::report {

// Errors: "sensor observation: kind is required", "sensor observation:
// message is required", "sensor observation: invalid status %q".
base::Expected<Event> Render(std::string_view sensor_name, std::string_view sensor_id,
                             const sensor::Observation& observation);

}  // namespace rarada::report
