// The runner's statistics: atomic cells that every task raises and each
// heartbeat reads and zeroes, so a beat reports what happened since the last.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/duration.h"

namespace rarada::runner {

// One beat's worth of statistics, durations already in milliseconds.
struct Snapshot {
  std::uint64_t events_sent = 0;
  std::uint64_t events_spooled = 0;
  std::uint64_t events_rejected = 0;
  std::uint64_t events_dropped = 0;
  std::uint64_t checks_run = 0;
  std::uint64_t checks_failed = 0;
  std::uint64_t sensor_events = 0;
  std::uint64_t sensor_failures = 0;
  std::int64_t sensor_queue_depth_max = 0;
  double check_ms_max = 0;
  double check_ms_avg = 0;  // 0 when no check ran
  double skew_ms_max = 0;
  double queue_wait_ms_max = 0;
  std::int64_t queue_depth_max = 0;
  std::uint64_t supervisor_restarts = 0;
  // The nanosecond cells as taken, so a beat that never left can give
  // them back whole.
  std::int64_t check_duration_sum_ns = 0;
  std::int64_t check_duration_max_ns = 0;
  std::int64_t skew_max_ns = 0;
  std::int64_t queue_wait_max_ns = 0;
};

struct Stats {
  std::atomic<std::uint64_t> events_sent{0};
  std::atomic<std::uint64_t> events_spooled{0};
  std::atomic<std::uint64_t> events_rejected{0};
  std::atomic<std::uint64_t> events_dropped{0};
  std::atomic<std::uint64_t> checks_run{0};
  std::atomic<std::uint64_t> checks_failed{0};
  std::atomic<std::uint64_t> sensor_events{0};
  std::atomic<std::uint64_t> sensor_failures{0};
  std::atomic<std::int64_t> sensor_queue_depth_max{0};
  std::atomic<std::int64_t> check_duration_sum{0};  // nanoseconds
  std::atomic<std::int64_t> check_duration_max{0};  // nanoseconds
  std::atomic<std::int64_t> skew_max{0};            // nanoseconds
  std::atomic<std::int64_t> queue_depth_now{0};     // live gauge, never reset
  std::atomic<std::int64_t> queue_depth_max{0};
  std::atomic<std::int64_t> queue_wait_max{0};      // nanoseconds
  std::atomic<std::uint64_t> last_spool_drops{0};   // kept by the spool gauges
  std::atomic<std::uint64_t> supervisor_restarts{0};

  // Stores `value` only while it is above the stored one.
  static void RaiseMax(std::atomic<std::int64_t>& cell, std::int64_t value);
  static void RaiseMax(std::atomic<std::int64_t>& cell, base::Duration value) { RaiseMax(cell, value.count()); }

  // A run starts waiting for a slot / its wait ends.
  void QueueEnter();
  void QueueLeave();

  // Exchanges each cell with 0, one at a time; an update landing in
  // between shows in this beat or the next, never in both.
  Snapshot SnapshotAndReset();
  // Puts a snapshot's counts back (maxima only where still larger), for a
  // beat that was neither sent nor spooled: the next beat reports them.
  void GiveBack(const Snapshot& s);
};

}  // namespace rarada::runner
