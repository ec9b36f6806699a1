// `nftwatch`: watches the host's nftables ruleset. The whole ruleset is
// reduced to one hash of its canonical form; the sensor keeps the last
// hash it reported in "baseline.json" and reports when the hash changes:
// at start, once a burst of commit notifications has settled, and at each
// reconciliation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "sensor/nftwatch/settings.h"
#include "sensor/nftwatch/source.h"
#include "sensor/sensor.h"

namespace rarada::sensor::nftwatch {

class Watcher final : public Sensor, public Configurer {
 public:
  // The registered watcher: never ready. `clock` drives the settle timer
  // and the reconcile ticker of the watchers it configures.
  explicit Watcher(OpenSource open, base::Clock& clock = base::SystemClock());

  Descriptor Describe() const override;
  std::string Name() const override;
  // "nftwatch must be configured before Run" on a watcher that Configure
  // did not make; no error when the context ends.
  base::Expected<void> Run(const base::Context& ctx, Emitter& emitter) override;
  base::Expected<void> Validate(const Config& config) const override;
  // "nftwatch source is unavailable on this platform" without a source.
  base::Expected<std::shared_ptr<Sensor>> Configure(const Config& config) const override;

 private:
  Watcher(OpenSource open, base::Clock& clock, Settings settings);

  OpenSource open_;
  base::Clock& clock_;
  std::optional<Settings> settings_;  // set only on a configured (ready) watcher
};

// The watcher the agent registers, over the Linux nftables source.
std::shared_ptr<Watcher> NewDefault();

}  // namespace rarada::sensor::nftwatch
