#include "sensor/teststream/teststream.h"

#include <cstdint>
#include <memory>

#include "base/context.h"

namespace rarada::sensor::teststream {

Descriptor Sensor::Describe() const {
  return Descriptor{.summary = "internal installed-service sensor fixture", .requires_ = {},
                    .stateful = false};
}

std::string Sensor::Name() const { return "teststream"; }

base::Expected<void> Sensor::Run(const base::Context& ctx, Emitter& emitter) {
  Observation ready{.kind = "sensor-health",
                    .status = sensor::Status::kUp,
                    .message = "test sensor is ready",
                    .keys = {{"ready", std::int64_t{1}}}};
  if (auto emitted = emitter.Emit(ctx, std::move(ready)); !emitted) return emitted;
  // Returning early would read as a failed sensor and end the agent.
  ctx.Wait();
  return {};
}

base::Expected<void> Sensor::Validate(const Config& config) const {
  if (!config.params.empty()) return base::Fail("takes no parameters");
  return {};
}

bool Enabled(const char* env_value) {
  return env_value != nullptr && std::string_view(env_value) == "1";
}

base::Expected<void> RegisterTestSensorIfEnabled(Registry& registry, const char* env_value) {
  if (!Enabled(env_value)) return {};
  return registry.Register(std::make_shared<Sensor>());
}

}  // namespace rarada::sensor::teststream
