// `listeningports`: reports the host's listening sockets (TCP listeners
// and UDP sockets without a peer) against a declared baseline, and every
// change of them: a posture at a first start or after the baseline
// changed, one drift observation per transition after that, and after a
// restart what changed meanwhile. Its last snapshot is kept in
// "listeners.json".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "sensor/listeningports/settings.h"
#include "sensor/listeningports/source.h"
#include "sensor/sensor.h"

namespace rarada::sensor::listeningports {

class Watcher final : public Sensor, public Configurer {
 public:
  // The registered watcher: never ready. `clock` drives the settle timer
  // and the reconcile ticker of the watchers it configures.
  explicit Watcher(OpenSource open, base::Clock& clock = base::SystemClock());

  Descriptor Describe() const override;
  std::string Name() const override;
  // "listeningports must be configured before Run" on a watcher that
  // Configure did not make.
  base::Expected<void> Run(const base::Context& ctx, Emitter& emitter) override;
  base::Expected<void> Validate(const Config& config) const override;
  // The settings' error; "listeningports source is unavailable" without
  // an opener; "listeningports needs a state directory" when the runner
  // gives none, since every start compares against the stored snapshot.
  base::Expected<std::shared_ptr<Sensor>> Configure(const Config& config) const override;

 private:
  Watcher(OpenSource open, base::Clock& clock, Settings settings);

  OpenSource open_;
  base::Clock& clock_;
  std::optional<Settings> settings_;  // set only on a configured (ready) watcher
};

// The watcher the agent registers, over the socket-diagnostics source.
std::shared_ptr<Watcher> NewDefault();

}  // namespace rarada::sensor::listeningports
