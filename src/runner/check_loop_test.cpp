// The check loop end to end on a fake clock: schedule, slots, report
// reasons, the metric window against each disposition, and the Target.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "net/network.h"
#include "runner/check_task.h"
#include "runner/test_support.h"

namespace rarada::runner {
namespace {

using namespace testing;
using addon::Status;

std::vector<std::string> Reasons(Harness& h) {
  std::vector<std::string> out;
  for (const auto& r : h.Logged("result")) out.push_back(Harness::Attr(r, "reason"));
  return out;
}

TEST(StartOffsetTest, FnvOfTheIdModuloTheInterval) {
  struct Case {
    std::string id;
    base::Duration interval;
    base::Duration want;
  };
  const std::vector<Case> cases = {
      {"a", 60s, base::Duration(3826002220)},
      {"b", 60s, base::Duration(3876335077)},
      {"a", 2s, base::Duration(1826002220)},
      {"a", base::Duration(0), base::Duration(0)},
      {"a", base::Duration(-5), base::Duration(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + base::FormatDuration(c.interval));
    EXPECT_EQ(StartOffset(MakeCheck(c.id, "probe", c.interval)), c.want);
  }
}

base::Duration FirstCallOf(ScriptedAddon& addon, const std::string& id, base::MonoTime t0) {
  for (const AddonCall& c : addon.Calls()) {
    if (c.target.check_id == id) return c.at - t0;
  }
  return base::Duration(-1);
}

// Only the last clock call of an Advance has a known time when the worker
// runs it, so the steps end exactly on the runs they look at.
TEST(CheckLoopTest, FirstRunsWaitTheirOffsetsThenKeepTheBeat) {
  Harness h;
  auto probe = h.AddAddon("probe");
  h.cfg.checks = {MakeCheck("a", "probe"), MakeCheck("b", "probe"), MakeCheck("fast", "probe", 2s)};
  h.Start(4);
  base::MonoTime t0 = h.clock.MonoNow();
  const base::Duration fast(43254447);  // FNV-1a of "fast", below its 2s interval
  const base::Duration a(3826002220);
  const base::Duration b(3876335077);

  h.Advance(fast);
  EXPECT_EQ(FirstCallOf(*probe, "fast", t0), fast);
  h.Advance(a - fast);
  EXPECT_EQ(FirstCallOf(*probe, "a", t0), a);
  h.Advance(b - a);
  EXPECT_EQ(FirstCallOf(*probe, "b", t0), b);

  // "a" again one interval after its first run, on its own beat.
  h.Advance(a + 60s - b);
  std::vector<base::Duration> a_runs;
  for (const AddonCall& c : probe->Calls()) {
    if (c.target.check_id == "a") a_runs.push_back(c.at - t0);
  }
  EXPECT_EQ(a_runs, (std::vector<base::Duration>{a, a + 60s}));
}

TEST(CheckLoopTest, ReportReasonsOverARunSequence) {
  Harness h;
  auto probe = h.AddAddon("probe");
  probe->Script([](const base::Context&, const addon::Target&, int call) -> base::Expected<addon::Result> {
    switch (call) {
      case 2:
        return base::Fail("connection refused");
      case 4:
        return ScriptedAddon::WithStatus(Status::kDown);
      default:
        return ScriptedAddon::Up();
    }
  });
  h.cfg.checks = {MakeCheck("web", "probe")};
  h.Start(2);
  base::MonoTime t0 = h.clock.MonoNow();
  h.Advance(StartOffset(h.cfg.checks[0]));
  for (int i = 0; i < 4; ++i) h.Advance(60s);

  EXPECT_EQ(Reasons(h), (std::vector<std::string>{"first", "recovered", "changed"}));
  EXPECT_EQ(h.Logged("result withheld").size(), 1u);
  ASSERT_EQ(h.Logged("check could not run").size(), 1u);
  EXPECT_EQ(Harness::Attr(h.Logged("check could not run")[0], "err"), "connection refused");

  std::vector<SentEvent> sent = h.sender->Sent();
  ASSERT_EQ(sent.size(), 4u);
  base::Duration offset = StartOffset(h.cfg.checks[0]);
  const std::vector<base::Duration> at = {offset, offset + 120s, offset + 180s, offset + 240s};
  // up, up (withheld), an error, up again, down
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].at - t0, at[i]);
    EXPECT_EQ(sent[i].event.keys.at("agent_id"), base::Value("agent-1"));
    EXPECT_TRUE(sent[i].event.trigger.empty());
    EXPECT_TRUE(sent[i].event.assignment_id.empty());
  }
  EXPECT_EQ(sent[1].event.level, 400);
  EXPECT_EQ(sent[1].event.keys.at("consecutive_failures"), base::Value(std::int64_t{1}));
  EXPECT_EQ(sent[2].event.level, 200);
  EXPECT_EQ(sent[3].event.level, 400);
}

TEST(CheckLoopTest, InvalidStatusIsACheckThatCannotRun) {
  for (int status : {0, 4}) {
    SCOPED_TRACE(status);
    Harness h;
    auto probe = h.AddAddon("probe");
    probe->Script([status](const base::Context&, const addon::Target&, int) -> base::Expected<addon::Result> {
      return ScriptedAddon::WithStatus(static_cast<Status>(status));
    });
    h.cfg.checks = {MakeCheck("web", "probe")};
    h.Start(2);
    h.Advance(StartOffset(h.cfg.checks[0]));
    ASSERT_EQ(h.Logged("check could not run").size(), 1u);
    EXPECT_EQ(Harness::Attr(h.Logged("check could not run")[0], "err"),
              "addon \"probe\" check returned no valid status: " + std::to_string(status));
    ASSERT_EQ(h.sender->Sent().size(), 1u);
    EXPECT_EQ(h.sender->Sent()[0].event.level, 400);
    EXPECT_TRUE(h.Logged("result").empty());
  }
}

TEST(CheckLoopTest, MetricWindowRestartsOnlyAfterSentSpooledOrCancelled) {
  Harness h;
  addon::Descriptor d;
  d.metric_merge = {{"bytes", addon::Merge::kSum}, {"peak", addon::Merge::kMax}};
  auto probe = h.AddAddon("probe", d);
  probe->Script([](const base::Context&, const addon::Target&, int call) -> base::Expected<addon::Result> {
    return ScriptedAddon::WithStatus(Status::kUp, {{"bytes", 1}, {"peak", static_cast<double>(call % 3)}});
  });
  h.UseSpool();
  h.drain_interval = 1h;  // only the drain after an accepted send re-sends
  config::Check check = MakeCheck("web", "probe");
  check.sample_interval = 240s;  // every fourth run is a sample
  h.cfg.checks = {check};
  h.sender->Push(Accept());       // run 0, "first": sent
  h.sender->Push(Refuse());       // run 4: discarded, the window keeps growing
  h.sender->Push(Unavailable());  // run 8: spooled, the window restarts
  h.Start(2);
  h.Advance(StartOffset(check));
  for (int i = 0; i < 12; ++i) h.Advance(60s);

  std::vector<double> covered;
  std::vector<double> bytes;
  std::vector<double> peaks;
  for (const SentEvent& s : h.sender->Sent()) {
    if (s.event.keys.contains("covered_runs")) {
      covered.push_back(s.event.keys.at("covered_runs").AsFloat());
      bytes.push_back(s.event.keys.at("bytes").AsFloat());
      peaks.push_back(s.event.keys.at("peak").AsFloat());
    }
  }
  // The spooled event of run 8 is re-sent as stored by the drain after the
  // send of run 12, so it shows twice.
  EXPECT_EQ(covered, (std::vector<double>{1, 4, 8, 4, 8}));
  EXPECT_EQ(bytes, (std::vector<double>{1, 4, 8, 4, 8}));
  EXPECT_EQ(peaks, (std::vector<double>{0, 2, 2, 2, 2}));
}

TEST(CheckLoopTest, BusyRunsCollapseMissedBeatsIntoOneAndKeepTheRhythm) {
  Harness h;
  auto probe = h.AddAddon("probe");
  Gate gate;
  probe->Script([&gate](const base::Context& ctx, const addon::Target&, int call) -> base::Expected<addon::Result> {
    if (call == 0) gate.Pass(ctx);
    return ScriptedAddon::Up();
  });
  auto fleet = std::make_shared<RecordingFleet>();
  h.fleet = fleet;
  h.cfg.agent.heartbeat = 50s;  // after the runs below, before the next one
  config::Check check = MakeCheck("web", "probe", 10s);
  h.cfg.checks = {check};
  h.Start(3);
  base::MonoTime t0 = h.clock.MonoNow();
  base::Duration offset = StartOffset(check);

  h.clock.Advance(offset);
  ASSERT_TRUE(gate.WaitArrived(1));
  h.clock.Advance(30s);  // three beats fall due while the first run is busy
  EXPECT_EQ(probe->Calls().size(), 1u);
  gate.Open();
  ASSERT_TRUE(h.runner->WaitIdle());
  ASSERT_EQ(probe->Calls().size(), 2u);  // one run for the three beats
  EXPECT_EQ(probe->Calls()[1].at - t0, offset + 30s);

  h.Advance(10s);
  ASSERT_EQ(probe->Calls().size(), 3u);
  EXPECT_EQ(probe->Calls()[2].at - t0, offset + 40s);

  h.Advance(50s - offset - 40s);
  ASSERT_EQ(fleet->Beats().size(), 1u);
  EXPECT_EQ(fleet->Beats()[0].skew_ms_max, 20000);  // the collapsed run was 20s late
  EXPECT_EQ(fleet->Beats()[0].checks_run, 3u);
}

TEST(CheckLoopTest, SlotIsHeldOnlyAroundCheck) {
  Harness h;
  h.cfg.agent.max_concurrent = 1;
  auto probe = h.AddAddon("probe");
  Gate first_check;
  probe->Script([&](const base::Context& ctx, const addon::Target& t, int) -> base::Expected<addon::Result> {
    if (t.check_id == "a") first_check.Pass(ctx);
    return ScriptedAddon::Up();
  });
  Gate first_send;
  h.sender->Push(Hold(first_send));
  auto fleet = std::make_shared<RecordingFleet>();
  h.fleet = fleet;
  h.cfg.agent.heartbeat = 10s;
  h.cfg.checks = {MakeCheck("a", "probe"), MakeCheck("b", "probe")};  // offsets 3.826s and 3.876s
  h.Start(4);

  h.clock.Advance(base::Duration(3826002220));
  ASSERT_TRUE(first_check.WaitArrived(1));  // "a" holds the only slot
  h.clock.Advance(base::Duration(3876335077 - 3826002220));
  h.clock.Advance(2s);
  EXPECT_EQ(probe->Calls().size(), 1u);
  first_check.Open();
  // "b" runs while the publish task still holds "a"'s event.
  ASSERT_TRUE(probe->WaitCalls(2));
  ASSERT_TRUE(first_send.WaitArrived(1));
  EXPECT_EQ(probe->Calls()[1].target.check_id, "b");
  first_send.Open();
  ASSERT_TRUE(h.runner->WaitIdle());

  h.Advance(10s - base::Duration(3876335077) - 2s);
  ASSERT_EQ(fleet->Beats().size(), 1u);
  EXPECT_EQ(fleet->Beats()[0].queue_wait_ms_max, 2000);
  EXPECT_EQ(fleet->Beats()[0].queue_depth_max, 1);
}

// Holds the thread that logs check "a"'s reported result until opened.
class HoldingLog : public base::LogHandler {
 public:
  HoldingLog(std::shared_ptr<base::CaptureLogHandler> capture, Gate& gate)
      : capture_(std::move(capture)), gate_(gate) {}
  bool Enabled(base::LogLevel level) const override { return capture_->Enabled(level); }
  void Handle(const base::LogRecord& record) override {
    capture_->Handle(record);
    if (record.message == "result" && Harness::Attr(record, "check") == "a") gate_.Pass(base::Background());
  }

 private:
  std::shared_ptr<base::CaptureLogHandler> capture_;
  Gate& gate_;
};

TEST(CheckLoopTest, SlotIsFreeOnceCheckReturnsBeforeTheReport) {
  Harness h;
  h.cfg.agent.max_concurrent = 1;
  auto probe = h.AddAddon("probe");
  h.cfg.checks = {MakeCheck("a", "probe"), MakeCheck("b", "probe")};  // offsets 3.826s and 3.876s
  Gate report_a;
  Options o = h.MakeOptions();
  o.log = base::Logger(std::make_shared<HoldingLog>(h.logs, report_a));
  auto made = New(o);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  h.runner = std::move(*made);
  h.Start(3);

  h.clock.Advance(base::Duration(3826002220));
  ASSERT_TRUE(report_a.WaitArrived(1));  // "a" returned and is reporting
  h.clock.Advance(base::Duration(3876335077 - 3826002220));
  // "b" takes the only slot while "a" is still on its report.
  ASSERT_TRUE(probe->WaitReturned(2));
  EXPECT_EQ(probe->Calls()[1].target.check_id, "b");
  report_a.Open();
  ASSERT_TRUE(h.runner->WaitIdle());
  EXPECT_EQ(h.sender->Sent().size(), 2u);
}

TEST(CheckLoopTest, UnknownAddonIsLoggedOnceAndNeverRuns) {
  Harness h;
  h.AddAddon("probe");
  h.cfg.checks = {MakeCheck("web", "nope")};
  h.Start(1);
  h.Advance(10min);
  ASSERT_EQ(h.Logged("check skipped: unknown addon").size(), 1u);
  base::LogRecord r = h.Logged("check skipped: unknown addon")[0];
  EXPECT_EQ(r.level, base::LogLevel::kError);
  EXPECT_EQ(Harness::Attr(r, "check"), "web");
  EXPECT_EQ(Harness::Attr(r, "addon"), "nope");
  EXPECT_TRUE(h.sender->Sent().empty());
}

class FakeNetwork : public net::Network {
 public:
  base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context&, std::string_view,
                                                         std::string_view) override {
    return base::Fail("no");
  }
  base::Expected<std::vector<net::IpAddress>> LookupIPAddr(const base::Context&, std::string_view) override {
    return base::Fail("no");
  }
};

TEST(CheckLoopTest, TargetCarriesTheCheckAndTheGuardOnlyForAssignments) {
  Harness h;
  addon::Descriptor stateful;
  stateful.stateful = true;
  auto keeper = h.AddAddon("keeper", stateful);
  auto plain = h.AddAddon("plain");
  h.state_dir = h.dir.path() + "/state";
  config::Check own = MakeCheck("own", "keeper");
  own.timeout = 3s;
  own.with = {{"host", "example.test"}};
  h.cfg.checks = {own};
  std::shared_ptr<net::Network> guard = std::make_shared<FakeNetwork>();
  Options o = h.MakeOptions();
  o.guard = guard;
  auto made = New(std::move(o));
  ASSERT_TRUE(made);
  h.runner = std::move(*made);
  config::Check assigned = MakeCheck("asg_1", "keeper");
  assigned.env = addon::Env(std::map<std::string, std::string>{{"TOKEN", "secret"}});
  h.runner->Apply({assigned, MakeCheck("asg_2", "plain")});
  h.Start(4);
  h.Advance(5s);

  ASSERT_EQ(keeper->Calls().size(), 2u);
  ASSERT_EQ(plain->Calls().size(), 1u);
  for (const AddonCall& c : keeper->Calls()) {
    SCOPED_TRACE(c.target.check_id);
    EXPECT_EQ(c.target.state_dir, h.state_dir + "/keeper");
    if (c.target.check_id == "own") {
      EXPECT_EQ(c.target.timeout, 3s);
      EXPECT_EQ(c.settings->at("host"), base::Value("example.test"));
      EXPECT_EQ(c.target.network, nullptr);
      EXPECT_TRUE(c.target.env.empty());
    } else {
      EXPECT_EQ(c.target.network, guard);
      EXPECT_EQ(c.target.env.Plain().at("TOKEN"), "secret");
    }
  }
  EXPECT_EQ(plain->Calls()[0].target.state_dir, "");
  EXPECT_EQ(plain->Calls()[0].target.network, guard);
  // The assignment's stateful directory was made, owner only.
  EXPECT_EQ(std::filesystem::status(h.state_dir + "/keeper").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ASSERT_EQ(h.sender->Sent().size(), 3u);
  for (const SentEvent& s : h.sender->Sent()) {
    const std::string& id = s.event.keys.at("check_id").AsString();
    SCOPED_TRACE(id);
    EXPECT_EQ(s.event.assignment_id, id == "own" ? "" : id);
  }
}

// An addon that counts each check's preparing and refuses settings without
// a host.
class PreparingAddon final : public ScriptedAddon {
 public:
  using ScriptedAddon::ScriptedAddon;
  base::Expected<base::ValueMap> Read(const addon::Target& target) const override {
    std::lock_guard lock(mu_);
    ++prepares_[target.check_id];
    if (!target.params.contains("host")) return base::Fail("param host: required");
    return target.params;
  }
  int Prepares(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = prepares_.find(id);
    return it == prepares_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, int> prepares_;
};

// Each check's settings are prepared once and every run gets those very
// settings, the params no longer kept by the task; the runs of a check
// whose settings could not be prepared report the problem without
// reaching the addon.
TEST(CheckLoopTest, SettingsArePreparedOncePerCheckAndHandedToEveryRunInsteadOfTheParams) {
  Harness h;
  auto preparing = std::make_shared<PreparingAddon>("preparing", h.clock);
  ASSERT_TRUE(h.registry.Register(preparing).has_value());
  config::Check a = MakeCheck("a", "preparing", 1s);
  a.with = {{"host", "a.test"}};
  config::Check b = MakeCheck("b", "preparing", 1s);
  b.with = {{"host", "b.test"}};
  config::Check unprepared = MakeCheck("unprepared", "preparing", 1s);
  unprepared.with = {{"hots", "typo.test"}};
  h.cfg.checks = {a, b, unprepared};
  h.Start(4);
  h.Advance(5s);

  ASSERT_TRUE(preparing->WaitCalls(4));
  const std::map<std::string, base::ValueMap> settings = {{"a", a.with}, {"b", b.with}};
  std::map<std::string, std::set<const base::ValueMap*>> seen;
  std::map<std::string, int> runs;
  for (const AddonCall& call : preparing->Calls()) {
    SCOPED_TRACE(call.target.check_id);
    ++runs[call.target.check_id];
    EXPECT_EQ(*call.settings, settings.at(call.target.check_id));
    EXPECT_TRUE(call.target.params.empty());
    seen[call.target.check_id].insert(call.settings);
  }
  for (const std::string id : {"a", "b", "unprepared"}) EXPECT_EQ(preparing->Prepares(id), 1) << id;
  for (const std::string id : {"a", "b"}) {
    SCOPED_TRACE(id);
    EXPECT_GE(runs[id], 2);
    EXPECT_EQ(seen[id].size(), 1u);  // every run the one form
  }
  EXPECT_EQ(runs["unprepared"], 0);
  int refused = 0;
  for (const auto& line : h.Logged("check could not run")) {
    if (Harness::Attr(line, "check") != "unprepared") continue;
    ++refused;
    EXPECT_EQ(Harness::Attr(line, "err"), "param host: required");
  }
  EXPECT_GE(refused, 2);
}

}  // namespace
}  // namespace rarada::runner
