#include "sensor/servicewatch/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/fs.h"
#include "sensor/servicewatch/systemd_source.h"
#include "tests/support/fake_systemd.h"
#include "tests/support/sensor_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"
#include "tests/support/wait_until.h"

namespace rarada::sensor::servicewatch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeSystemd;
using testing::FakeUnit;

constexpr base::Duration kSettle = 250ms;

std::string Text(const Observation& o, const std::string& key) {
  auto it = o.keys.find(key);
  if (it == o.keys.end()) return "-";
  return it->second.IsString() ? it->second.AsString() : std::to_string(it->second.AsInt());
}

// "unit change status trigger" (restart loops add their count), or
// "health reason losses", or "baseline units active failed status".
std::string Brief(const Observation& o) {
  if (o.kind == "sensor-health") return "health " + Text(o, "reason") + " " + Text(o, "losses");
  if (o.kind == "service-baseline") {
    return "baseline " + Text(o, "units") + " " + Text(o, "active") + " " + Text(o, "failed") + " " + std::string(sensor::StatusText(o.status));
  }
  std::string brief = Text(o, "unit") + " " + Text(o, "change") + " " + std::string(sensor::StatusText(o.status)) + " " + Text(o, "trigger");
  if (o.keys.contains("restart_count_window")) brief += " " + Text(o, "restart_count_window");
  return brief;
}

std::vector<std::string> Briefs(const std::vector<Observation>& seen, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < seen.size(); ++i) out.push_back(Brief(seen[i]));
  return out;
}

Config UnitsConfig(const std::string& state_dir, std::vector<std::string> names, base::ValueMap extra = {}) {
  base::ValueList list;
  for (std::string& n : names) list.emplace_back(std::move(n));
  extra["units"] = std::move(list);
  if (!extra.contains("reconcile_every")) extra["reconcile_every"] = "24h";
  return Config{"services", std::move(extra), state_dir};
}

class ServiceWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::StartManagerOnTestBus();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    bus_ = std::move(started->bus);
    fake_ = std::move(started->manager);
    web_.name = "web.service";
    web_.fragment_path = tmp_.path() + "/units/web.service";
    Rewrite(web_.fragment_path, "[Service]\nExecStart=/usr/bin/web\n");
    web_.main_pid = child_.pid();
  }

  static void Rewrite(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
  }
  std::string StateDir() const { return tmp_.path() + "/state"; }
  std::string StatePath() const { return StateDir() + "/units.json"; }

  std::unique_ptr<testing::RunningSensor> Start(std::vector<std::string> names = {"web.service"},
                                                base::ValueMap extra = {}) {
    Watcher registered(SourceOpener([address = bus_->address()] { return OpenBusAt(address); }), clock_);
    auto made = registered.Configure(UnitsConfig(StateDir(), std::move(names), std::move(extra)));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    if (!made) return nullptr;
    return std::make_unique<testing::RunningSensor>(*made, clock_);
  }
  // The manager changes the unit and says so.
  void Change(const FakeUnit& unit) {
    fake_->SetUnit(unit);
    ASSERT_TRUE(fake_->EmitPropertiesChanged(FakeSystemd::UnitPath(unit.name)).has_value());
  }
  void Fail(FakeUnit& u) {
    u.active_state = "failed";
    u.sub_state = "failed";
    u.result = "exit-code";
    u.exec_main_code = 1;
    u.exec_main_status = 3;
    u.main_pid = 0;
  }
  void Restart(FakeUnit& u) {
    u.active_state = "active";
    u.sub_state = "running";
    u.n_restarts += 1;
    u.main_pid = child_.pid();
  }

  testing::TempDir tmp_;
  base::FakeClock clock_;
  testing::SleepingProcess child_;
  std::unique_ptr<testing::TestBus> bus_;
  std::unique_ptr<FakeSystemd> fake_;
  FakeUnit web_;
};

TEST_F(ServiceWatcherTest, AUnitThatStartsFailsRestartsAndChangesItsFile) {
  fake_->SetUnit(web_);
  auto run = Start({"web.service", "later.service"});
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->emitter.WaitFor(1));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // waiting: the first store is done
  EXPECT_TRUE(std::filesystem::exists(StatePath()));

  std::size_t n = 1;
  auto step = [&](std::size_t more) {
    n += more;
    ASSERT_TRUE(run->SettleUntil(n, kSettle)) << ::testing::PrintToString(Briefs(run->emitter.Seen()));
  };
  for (int restart = 1; restart <= 3; ++restart) {
    Fail(web_);
    Change(web_);
    step(2);
    Restart(web_);
    Change(web_);
    step(restart == 3 ? 3 : 2);
  }
  Rewrite(web_.fragment_path, "[Service]\nExecStart=/usr/bin/web --fast\n");
  Change(web_);
  step(1);
  FakeUnit later;
  later.name = "later.service";
  Change(later);
  step(1);
  // Past the window after the last restart, the next re-read ends the loop.
  clock_.Advance(5min);
  Change(web_);
  step(1);

  const std::vector<Observation> seen = run->emitter.Seen();
  EXPECT_THAT(Briefs(seen), ElementsAre("baseline 1 1 0 up",
                                        "web.service command-changed degraded notification",
                                        "web.service failed degraded notification",
                                        "web.service active up notification",
                                        "web.service command-changed degraded notification",
                                        "web.service command-changed degraded notification",
                                        "web.service failed degraded notification",
                                        "web.service active up notification",
                                        "web.service command-changed degraded notification",
                                        "web.service command-changed degraded notification",
                                        "web.service failed degraded notification",
                                        "web.service active up notification",
                                        "web.service command-changed degraded notification",
                                        "web.service restart-loop degraded notification 3",
                                        "web.service unit-files-changed degraded notification",
                                        "later.service appeared degraded notification",
                                        "web.service restart-loop-recovered up notification 0"));
  const Observation& failed = seen[2];
  EXPECT_EQ(failed.message, "systemd service lifecycle changed");
  EXPECT_EQ(Text(failed, "result"), "exit-code");
  EXPECT_EQ(Text(failed, "exit_code"), "3");
  EXPECT_EQ(Text(failed, "active_before"), "active");
  EXPECT_EQ(Text(failed, "active_after"), "failed");
  EXPECT_EQ(Text(seen[1], "command"), "-");
  EXPECT_EQ(Text(seen[4], "command"), "sleep");
  const Observation& loop = seen[13];
  EXPECT_EQ(loop.message, "systemd service restart state changed");
  EXPECT_EQ(Text(loop, "active_after"), "active");
  EXPECT_EQ(Text(loop, "result"), "exit-code");
  EXPECT_EQ(Text(seen[15], "active_after"), "active");
  EXPECT_EQ(Text(seen[15], "active_before"), "-");

  // The store follows the emits: once Run has returned it is done.
  EXPECT_TRUE(run->Stop().has_value());
  const std::string stored = rarada::testing::FileText(StatePath()).value_or("");
  EXPECT_THAT(stored, HasSubstr("\"later.service\":{\"last_counter\":0}"));
  EXPECT_THAT(stored, HasSubstr("\"web.service\":{\"last_counter\":3}"));
}

TEST_F(ServiceWatcherTest, ARestartReportsWhatChangedMeanwhileAgainstTheStoredState) {
  fake_->SetUnit(web_);
  {
    auto run = Start();
    ASSERT_TRUE(run->emitter.WaitFor(1));
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    EXPECT_TRUE(run->Stop().has_value());
  }
  {
    // Nothing changed: nothing said.
    auto run = Start();
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    EXPECT_THAT(Briefs(run->emitter.Seen()), IsEmpty());
    EXPECT_TRUE(run->Stop().has_value());
  }
  {
    // While the agent was down the unit failed; a unit dropped from the
    // configuration disappears and a new one appears.
    Fail(web_);
    fake_->SetUnit(web_);
    FakeUnit api;
    api.name = "api.service";
    fake_->SetUnit(api);
    auto run = Start({"api.service"});
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    EXPECT_THAT(Briefs(run->emitter.Seen()),
                ElementsAre("api.service appeared degraded restart", "web.service disappeared degraded restart"));
    EXPECT_TRUE(run->Stop().has_value());
  }
  {
    // A damaged file: said so, then a baseline, and the file is replaced.
    std::filesystem::resize_file(StatePath(), 0);
    auto run = Start({"api.service", "web.service"});
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    EXPECT_THAT(Briefs(run->emitter.Seen()), ElementsAre("health state-unavailable 0", "baseline 2 1 1 degraded"));
    EXPECT_TRUE(run->Stop().has_value());
    EXPECT_GT(std::filesystem::file_size(StatePath()), 0u);
  }
}

TEST_F(ServiceWatcherTest, AFailingReReadIsReportedAndChangesComeAgainstTheLastGoodSnapshot) {
  fake_->SetUnit(web_);
  auto run = Start();
  ASSERT_TRUE(run->emitter.WaitFor(1));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  const std::string stored = rarada::testing::FileText(StatePath()).value_or("");

  web_.get_all_error = "org.freedesktop.DBus.Error.AccessDenied";
  Change(web_);
  ASSERT_TRUE(run->SettleUntil(2, kSettle));
  Change(web_);
  ASSERT_TRUE(run->SettleUntil(3, kSettle));
  EXPECT_EQ(rarada::testing::FileText(StatePath()).value_or(""), stored);  // a failed re-read stores nothing

  web_.get_all_error.clear();
  Rewrite(web_.fragment_path, "[Service]\nExecStart=/usr/bin/web --other\n");
  Fail(web_);
  Change(web_);
  ASSERT_TRUE(run->SettleUntil(6, kSettle));
  EXPECT_THAT(Briefs(run->emitter.Seen(), 1),
              ElementsAre("health snapshot-failed 0", "health snapshot-failed 0",
                          "web.service command-changed degraded notification",
                          "web.service failed degraded notification",
                          "web.service unit-files-changed degraded notification"));
  EXPECT_TRUE(run->Stop().has_value());
}

TEST_F(ServiceWatcherTest, AnUnsafeOrMaskedUnitFileIsItsOwnUnitsChangeAndTheOthersGoOn) {
  FakeUnit db;
  db.name = "db.service";
  db.fragment_path = tmp_.path() + "/units/db.service";
  Rewrite(db.fragment_path, "[Service]\nExecStart=/usr/bin/db\n");
  fake_->SetUnit(web_);
  fake_->SetUnit(db);
  auto run = Start({"db.service", "web.service"});
  ASSERT_TRUE(run->emitter.WaitFor(1));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));

  // In one re-read: web's file turned into a directory, and db fails.
  std::filesystem::remove(web_.fragment_path);
  std::filesystem::create_directory(web_.fragment_path);
  Fail(db);
  Change(db);
  ASSERT_TRUE(run->SettleUntil(3, kSettle));
  // Masked: the file is a link to /dev/null, the load state says so; db
  // is started again meanwhile.
  std::filesystem::remove(web_.fragment_path);
  std::filesystem::create_symlink("/dev/null", web_.fragment_path);
  web_.load_state = "masked";
  Change(web_);
  Restart(db);
  Change(db);
  ASSERT_TRUE(run->SettleUntil(6, kSettle));
  EXPECT_THAT(Briefs(run->emitter.Seen(), 1),
              ElementsAre("db.service failed degraded notification",
                          "web.service unit-files-changed degraded notification",
                          "db.service active up notification", "db.service command-changed degraded notification",
                          "web.service unit-files-changed degraded notification"));
  EXPECT_TRUE(run->Stop().has_value());
}

TEST_F(ServiceWatcherTest, TheReconcileTickReReadsWithoutANotification) {
  fake_->SetUnit(web_);
  auto run = Start({"web.service"}, {{"reconcile_every", "1m"}});
  ASSERT_TRUE(run->emitter.WaitFor(1));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  Fail(web_);
  fake_->SetUnit(web_);  // no signal
  clock_.Advance(1min);
  ASSERT_TRUE(run->emitter.WaitFor(3));
  EXPECT_THAT(Briefs(run->emitter.Seen(), 1),
              ElementsAre("web.service command-changed degraded reconciliation",
                          "web.service failed degraded reconciliation"));
  EXPECT_TRUE(run->Stop().has_value());
}

TEST_F(ServiceWatcherTest, StartFailuresEndRun) {
  // No manager on the bus: Subscribe is not answered.
  fake_.reset();
  auto run = Start();
  auto ended = run->Ended();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_THAT(ended->error().Text(), HasSubstr("open systemd source: "));

  auto fake = FakeSystemd::Start(bus_->address());
  ASSERT_TRUE(fake.has_value());
  fake_ = std::move(*fake);
  fake_->FailLoadUnit("web.service", "org.freedesktop.DBus.Error.AccessDenied");
  auto refused = Start();
  auto refused_end = refused->Ended();
  ASSERT_TRUE(refused_end.has_value());
  ASSERT_FALSE(refused_end->has_value());
  EXPECT_EQ(refused_end->error().Text(),
            "initial systemd snapshot: get unit web.service: Unit web.service refused by the test.");
  EXPECT_EQ(fake_->Unsubscribes(), 1);  // the source was closed
}

// Notifications the test hands over itself, for what the bus cannot be
// made to do on cue: lose notifications, or end the stream.
class ScriptedSource final : public Source {
 public:
  explicit ScriptedSource(base::Chan<Notification> notes, std::shared_ptr<std::vector<Unit>> units,
                          std::shared_ptr<std::mutex> mu)
      : notes_(std::move(notes)), units_(std::move(units)), mu_(std::move(mu)) {}
  base::Expected<void> Close() override { return {}; }
  base::Chan<Notification> Notifications() const override { return notes_; }
  base::Expected<std::vector<Unit>> Snapshot(const base::Context&) override {
    std::lock_guard lock(*mu_);
    return *units_;
  }

 private:
  base::Chan<Notification> notes_;
  std::shared_ptr<std::vector<Unit>> units_;
  std::shared_ptr<std::mutex> mu_;
};

class ScriptedWatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<testing::RunningSensor> Start() {
    Watcher registered(
        [this](const base::Context&, const Settings&) -> base::Expected<std::unique_ptr<Source>> {
          return std::make_unique<ScriptedSource>(notes_, units_, mu_);
        },
        clock_);
    auto made = registered.Configure(UnitsConfig(tmp_.path(), {"a.service"}));
    EXPECT_TRUE(made.has_value());
    return made ? std::make_unique<testing::RunningSensor>(*made, clock_) : nullptr;
  }
  void SetState(std::string active) {
    std::lock_guard lock(*mu_);
    *units_ = {Unit{.name = "a.service", .load_state = "loaded", .active_state = std::move(active),
                    .sub_state = "x", .result = "", .command = "", .unit_hash = ""}};
  }

  testing::TempDir tmp_;
  base::FakeClock clock_;
  base::Chan<Notification> notes_{32};
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Unit>> units_ = std::make_shared<std::vector<Unit>>();
};

TEST_F(ScriptedWatcherTest, LostNotificationsMakeTheNextReReadAReconciliation) {
  SetState("active");
  auto run = Start();
  ASSERT_TRUE(run->emitter.WaitFor(1));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  SetState("failed");
  // One burst, its losses carried by two notifications: one report of the sum.
  ASSERT_TRUE(notes_.TrySend(Notification{.err = {}, .loss = 3}));
  ASSERT_TRUE(notes_.TrySend(Notification{.err = {}, .loss = 0}));
  ASSERT_TRUE(notes_.TrySend(Notification{.err = {}, .loss = 5}));
  // All taken before the settle delay is let pass: each restarts it.
  ASSERT_TRUE(testing::WaitUntil([&] { return notes_.Len() == 0; }));
  ASSERT_TRUE(run->SettleUntil(3, kSettle));
  SetState("active");
  ASSERT_TRUE(notes_.TrySend(Notification{.err = {}, .loss = 0}));
  ASSERT_TRUE(run->SettleUntil(4, kSettle));
  EXPECT_THAT(Briefs(run->emitter.Seen(), 1),
              ElementsAre("health source-loss 8", "a.service failed degraded reconciliation",
                          "a.service active up notification"));
  notes_.Close();
  auto ended = run->Ended();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().Text(), "systemd notification stream closed");
}

TEST(ServiceWatcherContractTest, DescribeValidateAndConfigure) {
  Watcher registered(nullptr);
  EXPECT_EQ(registered.Name(), "servicewatch");
  const Descriptor d = registered.Describe();
  EXPECT_EQ(d.summary, "report lifecycle and restart-loop transitions for explicit systemd services");
  EXPECT_EQ(d.requires_, (std::vector<std::string>{"systemd manager D-Bus read access"}));
  EXPECT_TRUE(d.stateful);

  const Config good = UnitsConfig("", {"a.service"});
  EXPECT_TRUE(registered.Validate(good).has_value());
  auto bad = registered.Validate(UnitsConfig("", {"a"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "param units: invalid or unsupported unit \"a\"");
  auto configured = registered.Configure(good);
  ASSERT_FALSE(configured.has_value());
  EXPECT_EQ(configured.error().Text(), "servicewatch source is unavailable");

  testing::RecordingEmitter emitter;
  auto unready = registered.Run(base::Background(), emitter);
  ASSERT_FALSE(unready.has_value());
  EXPECT_EQ(unready.error().Text(), "servicewatch must be configured before Run");

  Watcher unsupported(nullptr, base::SystemClock(), base::Error::New("no manager here"));
  auto refused = unsupported.Validate(good);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "no manager here");
}

}  // namespace
}  // namespace rarada::sensor::servicewatch
