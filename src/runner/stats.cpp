#include "runner/stats.h"

namespace rarada::runner {

void Stats::RaiseMax(std::atomic<std::int64_t>& cell, std::int64_t value) {
  std::int64_t old = cell.load(std::memory_order_relaxed);
  while (value > old && !cell.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
  }
}

void Stats::QueueEnter() {
  std::int64_t depth = queue_depth_now.fetch_add(1, std::memory_order_relaxed) + 1;
  RaiseMax(queue_depth_max, depth);
}

void Stats::QueueLeave() { queue_depth_now.fetch_sub(1, std::memory_order_relaxed); }

Snapshot Stats::SnapshotAndReset() {
  constexpr auto kOrder = std::memory_order_relaxed;
  constexpr double kNanosPerMilli = 1e6;
  Snapshot s;
  // The run count and the duration sum are taken first and together, so the
  // average divides numbers of the same span.
  s.checks_run = checks_run.exchange(0, kOrder);
  std::int64_t duration_sum = check_duration_sum.exchange(0, kOrder);
  s.events_sent = events_sent.exchange(0, kOrder);
  s.events_spooled = events_spooled.exchange(0, kOrder);
  s.events_rejected = events_rejected.exchange(0, kOrder);
  s.events_dropped = events_dropped.exchange(0, kOrder);
  s.checks_failed = checks_failed.exchange(0, kOrder);
  s.sensor_events = sensor_events.exchange(0, kOrder);
  s.sensor_failures = sensor_failures.exchange(0, kOrder);
  s.sensor_queue_depth_max = sensor_queue_depth_max.exchange(0, kOrder);
  s.check_ms_max = static_cast<double>(check_duration_max.exchange(0, kOrder)) / kNanosPerMilli;
  s.skew_ms_max = static_cast<double>(skew_max.exchange(0, kOrder)) / kNanosPerMilli;
  s.queue_wait_ms_max = static_cast<double>(queue_wait_max.exchange(0, kOrder)) / kNanosPerMilli;
  s.queue_depth_max = queue_depth_max.exchange(0, kOrder);
  s.supervisor_restarts = supervisor_restarts.exchange(0, kOrder);
  if (s.checks_run > 0) {
    s.check_ms_avg = static_cast<double>(duration_sum) / kNanosPerMilli / static_cast<double>(s.checks_run);
  }
  return s;
}

}  // namespace rarada::runner
