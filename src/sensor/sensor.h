// The sensor contract: long-lived host watchers that emit observations.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/named_registry.h"
#include "base/value.h"

namespace rarada::base {
class Context;
}

namespace rarada::sensor {

// What an observation says of the host. Any other value is refused when
// rendered.
enum class Status : int { kUp = 1, kDegraded = 2, kDown = 3 };
// "up", "degraded", "down": the text on the wire; empty for any other value.
std::string_view StatusText(Status status);

// An unsigned count as an observation key's value: values carry signed
// 64-bit integers, so a count beyond their range reads as the largest.
inline std::int64_t CountValue(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return n > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n);
}

struct Observation {
  std::string kind;  // kebab-case, e.g. "sensor-health"
  Status status{};
  std::string message;
  base::ValueMap keys;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Waits for room in the agent's queue or for the end of ctx (then gives
  // the context's error).
  virtual base::Expected<void> Emit(const base::Context& ctx, Observation observation) = 0;
};

struct Config {
  std::string id;
  base::ValueMap params;
  std::string state_dir;
};

struct Descriptor {
  std::string summary;
  std::vector<std::string> requires_;
  bool stateful = false;
};

class Sensor {
 public:
  virtual ~Sensor() = default;
  virtual Descriptor Describe() const = 0;
  virtual std::string Name() const = 0;
  // Returns when ctx ends (no error) or when the sensor fails.
  virtual base::Expected<void> Run(const base::Context& ctx, Emitter& emitter) = 0;
  virtual base::Expected<void> Validate(const Config& config) const = 0;
};

// Offered by platform sensors: a configured copy to run instead of the
// registered object.
class Configurer {
 public:
  virtual ~Configurer() = default;
  virtual base::Expected<std::shared_ptr<Sensor>> Configure(const Config& config) const = 0;
};

const Configurer* ConfigurerOf(const Sensor& sensor);

// A "sensor-health" observation: "degraded", the sensor's own message, the
// kebab-case "reason" and the "losses" (a count beyond what an observation
// value holds is kept at the largest it can).
Observation HealthObservation(std::string message, std::string_view reason, std::uint64_t losses);

// "register sensor: nil", "register sensor: empty name",
// "register sensor %q: already registered".
class Registry : public base::NamedRegistry<Sensor> {
 public:
  Registry() : NamedRegistry("sensor") {}
};

}  // namespace rarada::sensor
