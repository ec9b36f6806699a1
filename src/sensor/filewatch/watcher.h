// `filewatch`: reports changes of metadata and content of selected files
// and shallow directories. It keeps the inventory of up to 32 roots in
// "files.json", watches their directories, rescans once a burst of
// notifications has settled and at a reconcile interval, and emits one
// observation per changed object.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "sensor/filewatch/settings.h"
#include "sensor/filewatch/source.h"
#include "sensor/sensor.h"

namespace rarada::sensor::filewatch {

class Watcher final : public Sensor, public Configurer {
 public:
  // The registered watcher: never ready, never runs; `clock` drives the
  // settle timer and the reconcile ticker of the watchers it configures.
  explicit Watcher(OpenSource open, base::Clock& clock = base::SystemClock());

  Descriptor Describe() const override;
  std::string Name() const override;
  // "filewatch must be configured" on a watcher that Configure did not make.
  base::Expected<void> Run(const base::Context& ctx, Emitter& emitter) override;
  base::Expected<void> Validate(const Config& config) const override;
  base::Expected<std::shared_ptr<Sensor>> Configure(const Config& config) const override;

 private:
  Watcher(OpenSource open, base::Clock& clock, Settings settings);

  OpenSource open_;
  base::Clock& clock_;
  std::optional<Settings> settings_;  // set only on a configured (ready) watcher
};

// The watcher the agent registers, over the Linux inotify source.
std::shared_ptr<Watcher> NewDefault();

}  // namespace rarada::sensor::filewatch
