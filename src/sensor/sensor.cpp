#include "sensor/sensor.h"

namespace rarada::sensor {

std::string_view StatusText(Status status) {
  switch (status) {
    case Status::kUp: return "up";
    case Status::kDegraded: return "degraded";
    case Status::kDown: return "down";
  }
  return "";
}

const Configurer* ConfigurerOf(const Sensor& sensor) {
  return dynamic_cast<const Configurer*>(&sensor);
}

Observation HealthObservation(std::string message, std::string_view reason, std::uint64_t losses) {
  return Observation{.kind = "sensor-health",
                     .status = Status::kDegraded,
                     .message = std::move(message),
                     .keys = {{"reason", std::string(reason)}, {"losses", CountValue(losses)}}};
}

}  // namespace rarada::sensor
