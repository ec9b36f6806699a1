#include "runner/sensor_emitter.h"

namespace rarada::runner {

base::Expected<void> SensorEmitter::Emit(const base::Context& ctx, sensor::Observation observation) {
  busy_.Enter();  // handed to the publish task with the observation
  base::Expected<void> queued = out_.Send(ctx, SensorMeasurement{name_, id_, std::move(observation)});
  if (!queued) {
    busy_.Leave();
    return base::Fail(queued.error());
  }
  if (stats_) {
    stats_->sensor_events.fetch_add(1, std::memory_order_relaxed);
    Stats::RaiseMax(stats_->sensor_queue_depth_max, static_cast<std::int64_t>(out_.Len()));
  }
  return {};
}

}  // namespace rarada::runner
