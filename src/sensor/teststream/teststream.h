// A fixture sensor that proves an installed agent's sensor path end to end
// without touching the host: one "ready" observation, then quiet until the
// agent stops. Registered only on request, through the environment.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sensor/sensor.h"

namespace rarada::sensor::teststream {

// The variable that enables the sensor when it reads exactly "1".
inline constexpr std::string_view kEnableVariable = "QUORLANE_ENABLE_TEST_SENSOR";

// Holds no state and no file; runs as registered (it offers no Configure).
class Sensor final : public sensor::Sensor {
 public:
  Descriptor Describe() const override;
  std::string Name() const override;
  // Emits the observation and then waits for ctx to end; an Emit error
  // is returned at once.
  base::Expected<void> Run(const base::Context& ctx, Emitter& emitter) override;
  // "takes no parameters" for any `with:` entry.
  base::Expected<void> Validate(const Config& config) const override;
};

// True when the enabling variable's value (null when unset) is exactly "1".
bool Enabled(const char* env_value);

// Registers the sensor when Enabled(env_value); the caller passes
// std::getenv(kEnableVariable.data()).
base::Expected<void> RegisterTestSensorIfEnabled(Registry& registry, const char* env_value);

}  // namespace rarada::sensor::teststream
