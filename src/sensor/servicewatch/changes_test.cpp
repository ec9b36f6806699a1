#include "sensor/servicewatch/changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rarada::sensor::servicewatch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Unit Running(std::string name) {
  return Unit{.name = std::move(name), .load_state = "loaded", .active_state = "active", .sub_state = "running",
              .result = "success", .command = "daemon"};
}

Snapshot Of(std::vector<Unit> units) {
  std::map<std::string, Unit> by_name;
  for (Unit& u : units) by_name.emplace(u.name, std::move(u));
  return SnapshotFromUnits(std::move(by_name));
}

// "unit change status trigger", then every key but those four as key=value.
std::string Brief(const Observation& o) {
  auto text = [&](const std::string& key) {
    auto it = o.keys.find(key);
    if (it == o.keys.end()) return std::string("-");
    return it->second.IsString() ? it->second.AsString() : std::to_string(it->second.AsInt());
  };
  std::string out = text("unit") + " " + text("change") + " " + std::string(sensor::StatusText(o.status)) + " " + text("trigger");
  for (const auto& [key, value] : o.keys) {
    if (key == "unit" || key == "change" || key == "trigger") continue;
    out += " " + key + "=" + text(key);
  }
  return out;
}

std::vector<std::string> Briefs(const Snapshot& earlier, const Snapshot& later) {
  std::vector<std::string> out;
  for (const UnitChange& c : DiffSnapshots(earlier, later)) out.push_back(Brief(LifecycleObservation(c, "t")));
  return out;
}

TEST(DiffSnapshotsTest, ReportsLifecycleCommandAndFileChangesInWordOrder) {
  Unit stopped = Running("web.service");
  stopped.active_state = "inactive";
  stopped.sub_state = "dead";
  stopped.command = "";
  // A stop: the main process went, and the state changed.
  EXPECT_THAT(Briefs(Of({Running("web.service")}), Of({stopped})),
              ElementsAre("web.service command-changed degraded t active_after=inactive active_before=active "
                          "exit_code=0 result=success",
                          "web.service inactive degraded t active_after=inactive active_before=active exit_code=0 "
                          "result=success"));
  // A start: "active" first, then the new command.
  EXPECT_THAT(Briefs(Of({stopped}), Of({Running("web.service")})),
              ElementsAre("web.service active up t active_after=active active_before=inactive command=daemon "
                          "exit_code=0 result=success",
                          "web.service command-changed degraded t active_after=active active_before=inactive "
                          "command=daemon exit_code=0 result=success"));

  Unit failed = stopped;
  failed.active_state = "failed";
  failed.sub_state = "failed";
  failed.result = "exit-code";
  failed.exec_main_status = 3;
  failed.unit_hash = std::string(64, 'b');
  EXPECT_THAT(Briefs(Of({stopped}), Of({failed})),
              ElementsAre("web.service failed degraded t active_after=failed active_before=inactive exit_code=3 "
                          "result=exit-code",
                          "web.service unit-files-changed degraded t active_after=failed active_before=inactive "
                          "exit_code=3 result=exit-code"));
}

TEST(DiffSnapshotsTest, WhatCountsAsALifecycleChange) {
  struct Case {
    std::string label;
    std::function<void(Unit&)> change;
    std::vector<std::string> want;  // "change status"
  };
  auto stays = [](std::string state) {
    return [state](Unit& u) { u.active_state = state; };
  };
  const std::vector<Case> cases = {
      {"restart counter alone", [](Unit& u) { u.n_restarts = 9; }, {}},
      {"load state alone", [](Unit& u) { u.load_state = "not-found"; }, {}},
      {"sub state while active", [](Unit& u) { u.sub_state = "reloading"; }, {"active up"}},
      {"exit code while active", [](Unit& u) { u.exec_main_code = 1; }, {"active up"}},
      {"result while failed",
       [&](Unit& u) {
         stays("failed")(u);
         u.result = "signal";
       },
       {"failed degraded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Unit before = Running("a.service");
    Unit after = before;
    if (c.label == "result while failed") stays("failed")(before);
    c.change(after);
    std::vector<std::string> got;
    for (const UnitChange& change : DiffSnapshots(Of({before}), Of({after}))) {
      const Observation o = LifecycleObservation(change, "t");
      got.push_back(change.kind + " " + std::string(sensor::StatusText(o.status)));
      EXPECT_EQ(o.keys.at("active_before").AsString(), before.active_state);
      EXPECT_EQ(o.keys.at("active_after").AsString(), after.active_state);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DiffSnapshotsTest, UnitsThatComeAndGo) {
  Unit web = Running("web.service");
  web.exec_main_status = 0;
  EXPECT_THAT(Briefs(Of({Running("api.service")}), Of({web})),
              ElementsAre("api.service disappeared degraded t active_before=active result=success",
                          "web.service appeared degraded t active_after=active command=daemon exit_code=0 "
                          "result=success"));
  EXPECT_THAT(Briefs(Of({web}), Of({web})), IsEmpty());
}

TEST(ObservationsTest, ResultWordsBaselineAndHealth) {
  for (auto [result, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "unknown"}, {"success", "success"}, {"signal", "signal"}, {"timeout", "timeout"},
           {"oom-kill", "oom-kill"}, {"watchdog", "watchdog"}, {"core-dump", "core-dump"},
           {"exit-code", "exit-code"}, {"start-limit-hit", "other"}}) {
    EXPECT_EQ(ResultCategory(result), want) << result;
  }

  Unit failed = Running("b.service");
  failed.active_state = "failed";
  Unit idle = Running("c.service");
  idle.active_state = "inactive";
  const Observation up = BaselineObservation(Of({Running("a.service"), idle}));
  EXPECT_EQ(Brief(up), "- - up - active=1 failed=0 units=2");
  EXPECT_EQ(up.kind, "service-baseline");
  EXPECT_EQ(up.message, "systemd service baseline observed");
  EXPECT_EQ(sensor::StatusText(BaselineObservation(Of({Running("a.service"), failed})).status), "degraded");

  const Observation loop = RestartObservation(failed, true, 3, "notification");
  EXPECT_EQ(loop.message, "systemd service restart state changed");
  EXPECT_EQ(Brief(loop), "b.service restart-loop degraded notification active_after=failed restart_count_window=3 "
                         "result=success");
  EXPECT_EQ(Brief(RestartObservation(Running("a.service"), false, 3, "reconciliation")),
            "a.service restart-loop-recovered up reconciliation active_after=active restart_count_window=0 "
            "result=success");

  const Observation health = HealthObservation("source-loss", 8);
  EXPECT_EQ(health.kind, "sensor-health");
  EXPECT_EQ(health.message, "systemd service visibility degraded");
  EXPECT_EQ(Brief(health), "- - degraded - losses=8 reason=source-loss");
}

}  // namespace
}  // namespace rarada::sensor::servicewatch
