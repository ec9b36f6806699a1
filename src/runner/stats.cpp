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
  s.check_duration_sum_ns = duration_sum;
  s.check_duration_max_ns = check_duration_max.exchange(0, kOrder);
  s.skew_max_ns = skew_max.exchange(0, kOrder);
  s.queue_wait_max_ns = queue_wait_max.exchange(0, kOrder);
  s.check_ms_max = static_cast<double>(s.check_duration_max_ns) / kNanosPerMilli;
  s.skew_ms_max = static_cast<double>(s.skew_max_ns) / kNanosPerMilli;
  s.queue_wait_ms_max = static_cast<double>(s.queue_wait_max_ns) / kNanosPerMilli;
  s.queue_depth_max = queue_depth_max.exchange(0, kOrder);
  s.supervisor_restarts = supervisor_restarts.exchange(0, kOrder);
  if (s.checks_run > 0) {
    s.check_ms_avg = static_cast<double>(duration_sum) / kNanosPerMilli / static_cast<double>(s.checks_run);
  }
  return s;
}

void Stats::GiveBack(const Snapshot& s) {
  constexpr auto kOrder = std::memory_order_relaxed;
  // The run count and the duration sum go back together, as they were taken.
  checks_run.fetch_add(s.checks_run, kOrder);
  check_duration_sum.fetch_add(s.check_duration_sum_ns, kOrder);
  events_sent.fetch_add(s.events_sent, kOrder);
  events_spooled.fetch_add(s.events_spooled, kOrder);
  events_rejected.fetch_add(s.events_rejected, kOrder);
  events_dropped.fetch_add(s.events_dropped, kOrder);
  checks_failed.fetch_add(s.checks_failed, kOrder);
  sensor_events.fetch_add(s.sensor_events, kOrder);
  sensor_failures.fetch_add(s.sensor_failures, kOrder);
  RaiseMax(sensor_queue_depth_max, s.sensor_queue_depth_max);
  RaiseMax(check_duration_max, s.check_duration_max_ns);
  RaiseMax(skew_max, s.skew_max_ns);
  RaiseMax(queue_wait_max, s.queue_wait_max_ns);
  RaiseMax(queue_depth_max, s.queue_depth_max);
  supervisor_restarts.fetch_add(s.supervisor_restarts, kOrder);
}

}  // namespace rarada::runner
