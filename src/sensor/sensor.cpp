#include "sensor/sensor.h"

namespace rarada::sensor {

const Configurer* ConfigurerOf(const Sensor& sensor) {
  return dynamic_cast<const Configurer*>(&sensor);
}

}  // namespace rarada::sensor
