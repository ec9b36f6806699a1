#include "sensor/sensor.h"

#include <limits>

namespace rarada::sensor {

const Configurer* ConfigurerOf(const Sensor& sensor) {
  return dynamic_cast<const Configurer*>(&sensor);
}

Observation HealthObservation(std::string message, std::string_view reason, std::uint64_t losses) {
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return Observation{.kind = "sensor-health",
                     .status = "degraded",
                     .message = std::move(message),
                     .keys = {{"reason", std::string(reason)},
                              {"losses", static_cast<std::int64_t>(losses > kMost ? kMost : losses)}}};
}

}  // namespace rarada::sensor
