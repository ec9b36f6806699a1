// `authwatch`: reports bounded authentication anomalies (repeated failures,
// root logins, logins from new origins) read from the systemd journal,
// trusting only the entries of the executables its adapters name. It keeps
// its cursor, the origins seen and the recent failures in "auth.json", and
// limits what it emits per event window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "sensor/authwatch/settings.h"
#include "sensor/authwatch/source.h"
#include "sensor/observe/state_time.h"
#include "sensor/sensor.h"

namespace rarada::sensor::authwatch {

class Watcher final : public Sensor, public Configurer {
 public:
  // The registered watcher: never ready. `clock` times the pauses before
  // the source is opened again and the health observations of the
  // watchers it configures. A set `unsupported` (the platform lacks the
  // source) is what Validate reports.
  explicit Watcher(OpenSource open, base::Clock& clock = base::SystemClock(), base::Error unsupported = {});

  Descriptor Describe() const override;
  std::string Name() const override;
  // "authwatch must be configured" on a watcher that Configure did not make.
  base::Expected<void> Run(const base::Context& ctx, Emitter& emitter) override;
  base::Expected<void> Validate(const Config& config) const override;
  // A new watcher with the decoded settings and an empty rate window;
  // "authwatch source unavailable" without an open function.
  base::Expected<std::shared_ptr<Sensor>> Configure(const Config& config) const override;

 private:
  class Loop;  // one Run, from the state loading to its end
  Watcher(OpenSource open, base::Clock& clock, Settings settings);

  OpenSource open_;
  base::Clock& clock_;
  std::optional<Settings> settings_;  // set only on a configured (ready) watcher
  base::Error unsupported_;
  // The event rate window; it outlives reopenings of the source.
  std::optional<observe::Time> rate_start_;
  std::int64_t rate_count_ = 0;
  std::uint64_t suppressed_ = 0;
  bool rate_reported_ = false;
};

// The watcher the agent registers, over the local journal.
std::shared_ptr<Watcher> NewDefault();

}  // namespace rarada::sensor::authwatch
