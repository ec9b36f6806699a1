// `network`: summarises, once per window, the inbound TCP connection
// attempts on the configured interfaces per local port (attempts, bytes,
// distinct remote prefixes) and, when asked, names the local process that
// answers on a watched port. The kernel collector delivers the records;
// nothing is kept across restarts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "sensor/network/collector/collector.h"
#include "sensor/network/settings.h"
#include "sensor/sensor.h"

namespace rarada::sensor::network {

// How long a packet record and a send on the same connection may lie apart
// (ns of the records' clock) and still be paired, and how many unpaired
// records of each kind wait at most.
inline constexpr std::uint64_t kCorrelationMaxAge = 10'000'000'000;
inline constexpr std::size_t kCorrelationCapacity = 8192;
// How long the last window's summaries may wait for room in the agent's
// queue once the sensor is stopping: past it they are given up, so a stop
// never hangs on a queue nobody drains.
inline constexpr base::Duration kFinalFlushBound = std::chrono::seconds(5);

class Watcher final : public Sensor, public Configurer {
 public:
  // The registered watcher: never ready. While `unsupported` is set every
  // entry fails validation with it. `clock` drives the window ticker and
  // the final flush's bound of the watchers it configures.
  explicit Watcher(collector::OpenCollector open, base::Error unsupported = {},
                   base::Clock& clock = base::SystemClock());

  Descriptor Describe() const override;
  std::string Name() const override;
  // "network sensor must be configured before Run" on a watcher that
  // Configure did not make; "open network collector: %w"; "network
  // collector record stream closed"; "network process record stream
  // closed"; an emission's error. No error once ctx has ended.
  base::Expected<void> Run(const base::Context& ctx, Emitter& emitter) override;
  base::Expected<void> Validate(const Config& config) const override;
  // The settings' error, or "network collector is unavailable" without an
  // opener.
  base::Expected<std::shared_ptr<Sensor>> Configure(const Config& config) const override;

 private:
  Watcher(collector::OpenCollector open, base::Clock& clock, Settings settings);

  collector::OpenCollector open_;
  base::Error unsupported_;
  base::Clock& clock_;
  std::optional<Settings> settings_;  // set only on a configured (ready) watcher
};

// The watcher the agent registers, over the Linux collector.
std::shared_ptr<Watcher> NewDefault();

}  // namespace rarada::sensor::network
