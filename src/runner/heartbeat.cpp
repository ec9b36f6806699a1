#include "runner/heartbeat.h"

#include <algorithm>
#include <chrono>

namespace rarada::runner {

namespace {

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

base::Value Count(std::uint64_t n) { return static_cast<std::int64_t>(n); }

}  // namespace

std::vector<std::string> RunnableAddons(const addon::Registry* registry, const std::vector<std::string>& enabled) {
  std::vector<std::string> names;
  if (!registry) return names;
  for (const std::string& name : registry->Names()) {
    std::shared_ptr<addon::Addon> addon = registry->Lookup(name);
    if (!addon) continue;
    if (addon->Describe().privileged && std::find(enabled.begin(), enabled.end(), name) == enabled.end()) continue;
    names.push_back(name);
  }
  return names;
}

Heartbeats::Heartbeats(const config::Config& cfg, Stats& stats, base::Clock& clock, std::shared_ptr<Spool> spool,
                       std::shared_ptr<AssignmentSource> assignments, std::string version,
                       base::MonoTime started_at)
    : cfg_(cfg),
      configured_checks_(cfg.checks.size()),
      stats_(stats),
      clock_(clock),
      spool_(std::move(spool)),
      assignments_(std::move(assignments)),
      version_(std::move(version)),
      started_at_(started_at) {}

double Heartbeats::UptimeSeconds() { return Seconds(clock_.MonoNow() - started_at_); }

AssignmentStatus Heartbeats::Assignments() {
  if (!assignments_) return {};
  return assignments_->Status(clock_.MonoNow());
}

report::Event Heartbeats::Event() {
  Snapshot s = stats_.SnapshotAndReset();
  taken_ = Taken{.snapshot = s};
  base::ValueMap keys;
  keys["agent_id"] = cfg_.agent.id;
  keys["checks"] = static_cast<std::int64_t>(configured_checks_);
  keys["uptime_s"] = UptimeSeconds();
  keys["events_sent"] = Count(s.events_sent);
  keys["events_spooled"] = Count(s.events_spooled);
  keys["events_rejected"] = Count(s.events_rejected);
  keys["events_dropped"] = Count(s.events_dropped);
  keys["checks_run"] = Count(s.checks_run);
  keys["checks_failed"] = Count(s.checks_failed);
  keys["sensors"] = static_cast<std::int64_t>(cfg_.sensors.size());
  keys["sensor_events"] = Count(s.sensor_events);
  keys["sensor_failures"] = Count(s.sensor_failures);
  keys["sensor_queue_depth_max"] = s.sensor_queue_depth_max;
  keys["check_ms_max"] = s.check_ms_max;
  keys["check_ms_avg"] = s.check_ms_avg;
  keys["skew_ms_max"] = s.skew_ms_max;
  keys["queue_wait_ms_max"] = s.queue_wait_ms_max;
  keys["queue_depth_max"] = s.queue_depth_max;
  keys["supervisor_restarts"] = Count(s.supervisor_restarts);
  if (!version_.empty()) keys["version"] = version_;
  ReadAssignmentGauges(keys);
  SpoolReading spool = ReadSpoolGauges(keys);

  bool trouble = spool.drops > 0 || s.events_dropped > 0 || s.events_rejected > 0 || s.sensor_failures > 0 ||
                 spool.over_cap || spool.unreadable;
  report::Event event;
  event.message = "rarada agent " + cfg_.agent.id + " heartbeat";
  event.level = trouble ? report::kLevelDegraded : report::kLevelUp;
  event.keys = std::move(keys);
  event.tags = {"addon:agent", "status:heartbeat"};
  return event;
}

void Heartbeats::ReadAssignmentGauges(base::ValueMap& keys) {
  if (!assignments_) return;
  AssignmentStatus status = Assignments();
  if (!status.known) return;
  keys["assignments"] = status.count;
  keys["assignments_rejected"] = status.rejected;
  keys["assignments_age_s"] = Seconds(status.age);
  keys["assignment_version"] = status.version;
}

Heartbeats::SpoolReading Heartbeats::ReadSpoolGauges(base::ValueMap& keys) {
  SpoolReading reading;
  if (!spool_) return reading;
  std::int64_t cap = 0;
  if (auto* capped = dynamic_cast<SpoolCap*>(spool_.get())) {
    cap = capped->MaxBytes();
    if (cap > 0) keys["spool_max_bytes"] = cap;
  }
  auto* gauges = dynamic_cast<SpoolGauges*>(spool_.get());
  if (!gauges) return reading;
  if (base::Expected<std::int64_t> len = gauges->Len()) {
    keys["spool_depth"] = *len;
  } else {
    reading.unreadable = true;
  }
  if (base::Expected<std::int64_t> bytes = gauges->Bytes()) {
    keys["spool_bytes"] = *bytes;
    reading.over_cap = cap > 0 && *bytes > cap;
  } else {
    reading.unreadable = true;
  }
  keys["spool_unreadable"] = static_cast<std::int64_t>(reading.unreadable ? 1 : 0);
  std::uint64_t total = gauges->Dropped();
  std::uint64_t previous = stats_.last_spool_drops.exchange(total, std::memory_order_relaxed);
  if (taken_) {
    taken_->spool_drops_before = previous;
    taken_->spool_drops_read = total;
  }
  // A count smaller than the last reading started again from zero.
  reading.drops = total >= previous ? total - previous : total;
  keys["spool_drops"] = Count(reading.drops);
  keys["spool_drops_total"] = Count(total);
  return reading;
}

std::pair<report::FleetStats, AssignmentStatus> Heartbeats::Fleet() {
  AssignmentStatus status = Assignments();
  Snapshot s = stats_.SnapshotAndReset();
  taken_ = Taken{.snapshot = s, .fleet = true, .fleet_beat_before = last_fleet_beat_};
  base::MonoTime now = clock_.MonoNow();
  report::FleetStats f;
  f.checks_run = s.checks_run;
  f.checks_failed = s.checks_failed;
  f.check_ms_avg = s.check_ms_avg;
  f.check_ms_max = s.check_ms_max;
  f.skew_ms_max = s.skew_ms_max;
  f.queue_wait_ms_max = s.queue_wait_ms_max;
  f.queue_depth_max = s.queue_depth_max;
  f.spool_sent = s.events_sent;
  f.spool_spooled = s.events_spooled;
  f.spool_rejected = s.events_rejected;
  f.spool_dropped = s.events_dropped;
  f.supervisor_restarts = s.supervisor_restarts;
  f.uptime_seconds = Seconds(now - started_at_);
  f.assignments = status.count;
  f.assignments_rejected = status.rejected;
  f.assignment_age_s = Seconds(status.age);
  f.interval_seconds = last_fleet_beat_ ? Seconds(now - *last_fleet_beat_) : 0;
  last_fleet_beat_ = now;
  return {f, status};
}

void Heartbeats::GiveBack() {
  if (!taken_) return;
  stats_.GiveBack(taken_->snapshot);
  if (taken_->spool_drops_before) {
    // Unless a later reading moved on, the next one counts from before.
    std::uint64_t read = taken_->spool_drops_read;
    stats_.last_spool_drops.compare_exchange_strong(read, *taken_->spool_drops_before, std::memory_order_relaxed);
  }
  // A fleet beat's interval spans what its counts span.
  if (taken_->fleet) last_fleet_beat_ = taken_->fleet_beat_before;
  taken_.reset();
}

}  // namespace rarada::runner
