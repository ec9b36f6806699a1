// `servicewatch`: reports lifecycle changes, unit file and main process
// changes and restart loops of up to 128 named systemd services. It keeps
// its last snapshot and restart trackers in "units.json", re-reads the
// services once a burst of manager signals has settled and at a reconcile
// interval, and after a restart reports what changed meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "sensor/sensor.h"
#include "sensor/servicewatch/settings.h"
#include "sensor/servicewatch/source.h"

namespace rarada::sensor::servicewatch {

class Watcher final : public Sensor, public Configurer {
 public:
  // The registered watcher: never ready, never runs. `clock` drives the
  // settle timer, the ticker and the restart windows of the watchers it
  // configures; `unsupported`, when set, is what Validate says.
  explicit Watcher(OpenSource open, base::Clock& clock = base::SystemClock(), base::Error unsupported = {});

  Descriptor Describe() const override;
  std::string Name() const override;
  // "servicewatch must be configured before Run" on a watcher that
  // Configure did not make.
  base::Expected<void> Run(const base::Context& ctx, Emitter& emitter) override;
  base::Expected<void> Validate(const Config& config) const override;
  // "servicewatch source is unavailable" without an open function.
  base::Expected<std::shared_ptr<Sensor>> Configure(const Config& config) const override;

 private:
  Watcher(OpenSource open, base::Clock& clock, Settings settings);

  OpenSource open_;
  base::Clock& clock_;
  base::Error unsupported_;
  std::optional<Settings> settings_;  // set only on a configured (ready) watcher
};

// The watcher the agent registers, over the manager on the system bus.
std::shared_ptr<Watcher> NewDefault();

}  // namespace rarada::sensor::servicewatch
