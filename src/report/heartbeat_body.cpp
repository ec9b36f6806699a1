#include "report/heartbeat_body.h"

#include "base/json_writer.h"
#include "report/event_head.h"

namespace rarada::report {

namespace {

base::Expected<std::string> Finish(base::JsonWriter& w) {
  auto json = w.Finish();
  if (!json) return base::Fail(base::Wrap("encode heartbeat", json.error()));
  return json;
}

void WriteStats(base::JsonWriter& w, const FleetStats& s) {
  w.BeginObject();
  w.Key("checks_run").Uint(s.checks_run);
  w.Key("checks_failed").Uint(s.checks_failed);
  w.Key("check_ms_avg").Float(s.check_ms_avg);
  w.Key("check_ms_max").Float(s.check_ms_max);
  w.Key("skew_ms_max").Float(s.skew_ms_max);
  w.Key("queue_wait_ms_max").Float(s.queue_wait_ms_max);
  w.Key("queue_depth_max").Int(s.queue_depth_max);
  w.Key("spool_sent").Uint(s.spool_sent);
  w.Key("spool_spooled").Uint(s.spool_spooled);
  w.Key("spool_rejected").Uint(s.spool_rejected);
  w.Key("spool_dropped").Uint(s.spool_dropped);
  w.Key("supervisor_restarts").Uint(s.supervisor_restarts);
  w.Key("uptime_s").Float(s.uptime_seconds);
  w.Key("assignments").Int(s.assignments);
  w.Key("assignments_rejected").Int(s.assignments_rejected);
  w.Key("assignment_age_s").Float(s.assignment_age_s);
  w.Key("interval_s").Float(s.interval_seconds);
  w.EndObject();
}

}  // namespace

base::Expected<std::string> EncodeAgentHeartbeat(const Event& event, const std::vector<std::string>& addons) {
  base::JsonWriter w;
  w.BeginObject();
  WriteEventHead(w, event);
  w.Key("rarada").BeginArray();
  for (const std::string& name : addons) w.String(name);
  w.EndArray();
  w.EndObject();
  return Finish(w);
}

base::Expected<std::string> EncodeFleetHeartbeat(std::int64_t observed_slots, std::string_view set_version,
                                                 std::string_view agent_version, std::string_view agent_commit,
                                                 const std::optional<FleetStats>& stats) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("observed_slots").Int(observed_slots < 0 ? 0 : observed_slots);
  w.Key("version").String(set_version);
  w.Key("agent_version").String(agent_version);
  if (!agent_commit.empty()) w.Key("agent_commit").String(agent_commit);
  if (stats) {
    w.Key("stats");
    WriteStats(w, *stats);
  }
  w.EndObject();
  return Finish(w);
}

}  // namespace rarada::report
