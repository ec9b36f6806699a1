// `rarada agent` with a servicewatch sensor on a private bus: what the zarn
// hears when a service fails, restarts and has its unit file edited, and
// after a restart of the agent only what changed while it was down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_systemd.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/real_systemd.h"

namespace rarada::e2e {
namespace {

using ::testing::ElementsAre;

constexpr const char* kIngestVar = "RARADA_E2E_INGEST";

class ServicewatchE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(zarn_.Start());
    auto started = testing::StartManagerOnTestBus();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    bus_ = std::move(started->bus);
    fake_ = std::move(started->manager);
    ASSERT_GT(child_.pid(), 0u);
    web_.name = "web.service";
    web_.fragment_path = dir_.Write("units/web.service", "[Service]\nExecStart=/usr/bin/web\n");
    web_.main_pid = child_.pid();
  }

  std::string WriteConfig() const {
    return dir_.Write("agent.yaml", fmt::format("agent:\n"
                                                "  id: box-e2e\n"
                                                "  heartbeat: 1h\n"
                                                "  enable_sensors: [servicewatch]\n"
                                                "  zarn:\n"
                                                "    url: {}\n"
                                                "    spool_dir: {}\n"
                                                "    token_env: {}\n"
                                                "sensors:\n"
                                                "  - id: services\n"
                                                "    sensor: servicewatch\n"
                                                "    with:\n"
                                                "      units: [web.service]\n"
                                                "      settle: 50ms\n"
                                                "      restart_threshold: 2\n",
                                                zarn_.BaseUrl(), dir_.Sub("spool"), kIngestVar));
  }

  std::unique_ptr<AgentProcess> Start(const std::string& config) const {
    // The agent's system bus is the test's: the address every client of
    // the system bus honours.
    auto child = AgentProcess::Start({"agent", "--config", config},
                                     {{"QUORLANE_URL", std::nullopt},
                                      {"QUORLANE_INGEST_TOKEN", std::nullopt},
                                      {"QUORLANE_ENABLE_TEST_SENSOR", std::nullopt},
                                      {"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()},
                                      {"XDG_CACHE_HOME", dir_.Sub("cache")},
                                      {kIngestVar, zarn_.options().ingest_token}});
    EXPECT_TRUE(child.has_value()) << child.error().Text();
    return child ? std::move(*child) : nullptr;
  }

  // The manager changes the unit and says so.
  void Change() {
    fake_->SetUnit(web_);
    ASSERT_TRUE(fake_->EmitPropertiesChanged(testing::FakeSystemd::UnitPath(web_.name)).has_value());
  }

  std::vector<Received> Events() const { return Only(EventsTo(zarn_, "/v1/ingest"), "sensor:servicewatch"); }
  // "message|change|trigger" of each servicewatch event from the `from`th on.
  std::vector<std::string> Heard(std::size_t from = 0) const {
    std::vector<std::string> heard;
    const std::vector<Received> events = Events();
    for (std::size_t i = from; i < events.size(); ++i) {
      const report::Event& e = events[i].event;
      heard.push_back(fmt::format("{}|{}|{}", e.message, TextKey(e, "change"), TextKey(e, "trigger")));
    }
    return heard;
  }
  bool HeardCount(std::size_t n) const {
    return WaitUntil([&] { return Heard().size() >= n; });
  }

  TempDir dir_;
  testing::FakeZarn zarn_;
  std::unique_ptr<testing::TestBus> bus_;
  std::unique_ptr<testing::FakeSystemd> fake_;
  testing::SleepingProcess child_;
  testing::FakeUnit web_;
};

TEST_F(ServicewatchE2eTest, LifecycleAndRestartLoopReachTheZarnAndARestartReportsOnlyWhatChanged) {
  fake_->SetUnit(web_);
  const std::string config = WriteConfig();
  auto agent = Start(config);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(HeardCount(1)) << agent->Err();

  for (std::uint32_t restart = 1; restart <= 2; ++restart) {
    web_.active_state = "failed";
    web_.sub_state = "failed";
    web_.result = "exit-code";
    web_.exec_main_status = 3;
    web_.main_pid = 0;
    Change();
    ASSERT_TRUE(HeardCount(1 + 4 * (restart - 1) + 2)) << agent->Err();
    web_.active_state = "active";
    web_.sub_state = "running";
    web_.n_restarts = restart;
    web_.main_pid = child_.pid();
    Change();
    ASSERT_TRUE(HeardCount(1 + 4 * restart + (restart == 2 ? 1 : 0))) << agent->Err();
  }
  dir_.Write("units/web.service", "[Service]\nExecStart=/usr/bin/web --fast\n");
  Change();
  ASSERT_TRUE(HeardCount(11)) << agent->Err();
  const std::string lifecycle = "systemd service lifecycle changed";
  EXPECT_THAT(Heard(), ElementsAre("systemd service baseline observed||", lifecycle + "|command-changed|notification",
                                   lifecycle + "|failed|notification", lifecycle + "|active|notification",
                                   lifecycle + "|command-changed|notification",
                                   lifecycle + "|command-changed|notification", lifecycle + "|failed|notification",
                                   lifecycle + "|active|notification", lifecycle + "|command-changed|notification",
                                   "systemd service restart state changed|restart-loop|notification",
                                   lifecycle + "|unit-files-changed|notification"));
  const std::vector<Received> events = Events();
  const report::Event& failed = events[2].event;
  EXPECT_EQ(failed.level, 300);
  EXPECT_TRUE(HasTag(failed, "kind:service-lifecycle"));
  EXPECT_TRUE(HasTag(failed, "sensor_id:services"));
  EXPECT_TRUE(HasTag(failed, "status:degraded"));
  EXPECT_EQ(TextKey(failed, "unit"), "web.service");
  EXPECT_EQ(TextKey(failed, "result"), "exit-code");
  EXPECT_EQ(TextKey(events[4].event, "command"), "sleep");
  EXPECT_EQ(events[0].event.level, 200);
  EXPECT_EQ(events[3].event.level, 200);
  TerminateAgent(*agent);

  // While the agent is down the service fails once more.
  web_.active_state = "failed";
  web_.main_pid = 0;
  fake_->SetUnit(web_);
  const std::size_t before = Heard().size();
  auto again = Start(config);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(HeardCount(before + 2)) << again->Err();
  EXPECT_THAT(Heard(before), ElementsAre(lifecycle + "|command-changed|restart", lifecycle + "|failed|restart"));
  TerminateAgent(*again);
}

// Against a real manager, PID 1 of namespaces the test makes: a package
// upgrade has taken the file of a running service away, and another
// service was stopped by hand and collected by the manager.
TEST(ServicewatchRealSystemdE2eTest, TheAgentStartsOverAFilelessUnitAndAStopReadsAsInactive) {
  if (std::string missing = testing::RealSystemd::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  auto systemd = testing::RealSystemd::Start();
  ASSERT_TRUE(systemd.has_value()) << systemd.error().Text();
  testing::RealSystemd& sd = **systemd;
  const std::string sleeper = "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/sleep infinity\n";
  ASSERT_TRUE(sd.WriteUnit("web.service", sleeper).has_value());
  ASSERT_TRUE(sd.WriteUnit("idle.service", sleeper).has_value());
  ASSERT_TRUE(sd.Manager("Reload", {}).has_value());
  for (const char* unit : {"web.service", "idle.service"}) {
    ASSERT_TRUE(sd.Manager("StartUnit", {"ss", unit, "replace"}).has_value());
  }
  auto active = [&](const std::string& unit) {
    auto got = sd.UnitProperty(unit, "org.freedesktop.systemd1.Unit", "ActiveState");
    return got && *got == "s \"active\"";
  };
  ASSERT_TRUE(WaitUntil([&] { return active("web.service") && active("idle.service"); }));
  ASSERT_TRUE(sd.Manager("StopUnit", {"ss", "idle.service", "replace"}).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !sd.Manager("GetUnit", {"s", "idle.service"}).has_value(); }));
  std::filesystem::remove(sd.unit_dir() + "/web.service");

  TempDir dir;
  testing::FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  constexpr const char* kIngest = "RARADA_E2E_INGEST";
  const std::string config = dir.Write(
      "agent.yaml", fmt::format("agent:\n  id: box-e2e\n  heartbeat: 1h\n  enable_sensors: [servicewatch]\n"
                                "  state_dir: {}\n  zarn:\n    url: {}\n    spool_dir: {}\n    token_env: {}\n"
                                "sensors:\n  - id: services\n    sensor: servicewatch\n    with:\n"
                                "      units: [idle.service, web.service]\n      settle: 50ms\n",
                                dir.Sub("state"), zarn.BaseUrl(), dir.Sub("spool"), kIngest));
  auto agent = AgentProcess::Start({"agent", "--config", config},
                                   {{"QUORLANE_URL", std::nullopt},
                                    {"QUORLANE_INGEST_TOKEN", std::nullopt},
                                    {"QUORLANE_ENABLE_TEST_SENSOR", std::nullopt},
                                    {"DBUS_SYSTEM_BUS_ADDRESS", sd.bus_address()},
                                    {"XDG_CACHE_HOME", dir.Sub("cache")},
                                    {kIngest, zarn.options().ingest_token}});
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  auto events = [&] { return Only(EventsTo(zarn, "/v1/ingest"), "sensor:servicewatch"); };
  ASSERT_TRUE(WaitUntil([&] { return !events().empty(); })) << (*agent)->Err();
  const report::Event baseline = events()[0].event;
  EXPECT_EQ(baseline.message, "systemd service baseline observed");
  // Both watched units count, the stopped one and the fileless one.
  EXPECT_EQ(baseline.keys.at("units").AsFloat(), 2);
  EXPECT_EQ(baseline.keys.at("active").AsFloat(), 1);

  ASSERT_TRUE(sd.Manager("StopUnit", {"ss", "web.service", "replace"}).has_value());
  auto stopped = [&] {
    for (const Received& r : events()) {
      if (TextKey(r.event, "unit") == "web.service" && TextKey(r.event, "change") == "inactive") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(stopped)) << (*agent)->Err();
  for (const Received& r : events()) {
    EXPECT_NE(TextKey(r.event, "change"), "disappeared") << TextKey(r.event, "unit");
    EXPECT_NE(TextKey(r.event, "reason"), "snapshot-failed");
  }
  TerminateAgent(**agent);
}

}  // namespace
}  // namespace rarada::e2e
