// The Emitter each sensor's Run receives: it queues the sensor's
// observations for the publish task and waits for room (back-pressure,
// never a drop) or for the end of the caller's context.
#pragma once

#include <string>

#include "base/chan.h"
#include "runner/busy.h"
#include "runner/handoff.h"
#include "runner/stats.h"
#include "sensor/sensor.h"

namespace rarada::runner {

class SensorEmitter final : public sensor::Emitter {
 public:
  // `stats` may be null.
  SensorEmitter(std::string name, std::string id, base::Chan<SensorMeasurement> out, Stats* stats, Busy& busy)
      : name_(std::move(name)), id_(std::move(id)), out_(std::move(out)), stats_(stats), busy_(busy) {}

  base::Expected<void> Emit(const base::Context& ctx, sensor::Observation observation) override;

 private:
  const std::string name_;
  const std::string id_;
  base::Chan<SensorMeasurement> out_;
  Stats* stats_;
  Busy& busy_;
};

}  // namespace rarada::runner
