// `pressure`: reports when the host's CPU, memory or I/O pressure, as the
// kernel's pressure stall information measures it, crosses a configured
// threshold ("triggered") and when the threshold has stayed silent for its
// recovery window ("recovered"). Nothing is kept across restarts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "sensor/pressure/settings.h"
#include "sensor/pressure/source.h"
#include "sensor/sensor.h"

namespace rarada::sensor::pressure {

class Watcher final : public Sensor, public Configurer {
 public:
  // The registered watcher: never ready. While `unsupported` is set every
  // entry fails validation with it. `clock` drives the recovery ticker of
  // the watchers it configures.
  Watcher(OpenSource open, base::Error unsupported, base::Clock& clock = base::SystemClock());

  Descriptor Describe() const override;
  std::string Name() const override;
  // "pressure must be configured" on a watcher that Configure did not make.
  base::Expected<void> Run(const base::Context& ctx, Emitter& emitter) override;
  base::Expected<void> Validate(const Config& config) const override;
  base::Expected<std::shared_ptr<Sensor>> Configure(const Config& config) const override;

 private:
  Watcher(OpenSource open, base::Clock& clock, std::vector<Threshold> thresholds);

  OpenSource open_;
  base::Error unsupported_;
  base::Clock& clock_;
  std::optional<std::vector<Threshold>> thresholds_;  // set only on a configured (ready) watcher
};

// No error when "cpu", "memory" and "io" can all be examined under `dir`
// (which ends in a slash), in that order; else "Linux PSI unavailable: %w"
// with the first failure.
base::Error PlatformError(const std::string& dir = "/proc/pressure/");

// How long a poller whose trigger file failed waits before opening it again.
inline constexpr base::Duration kRetryInterval = std::chrono::seconds(10);

// The OpenSource of the registered sensor: the triggers in /proc/pressure.
base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context& ctx,
                                                           const std::vector<Threshold>& thresholds);

// The watcher the agent registers, holding the platform check's error.
std::shared_ptr<Watcher> NewDefault();

}  // namespace rarada::sensor::pressure
