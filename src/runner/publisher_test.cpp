// The publish task: spooling by answer, draining oldest first in passes of
// twenty, pacing, the losses it logs, and the order of disposition and drain.
#include "runner/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>

#include "base/fake_clock.h"
#include "runner/check_task.h"
#include "runner/test_support.h"

namespace rarada::runner {
namespace {

using namespace testing;

report::Event Old(int n) {
  report::Event e;
  e.message = "old " + std::to_string(n);
  e.level = 200;
  return e;
}

std::vector<std::string> Messages(const std::vector<SentEvent>& sent) {
  std::vector<std::string> out;
  for (const SentEvent& s : sent) out.push_back(s.event.message);
  return out;
}

std::vector<double> Runs(const std::vector<SentEvent>& sent) {
  std::vector<double> out;
  for (const SentEvent& s : sent) out.push_back(s.event.keys.at("run").AsFloat());
  return out;
}

// A check reported at every run, each event carrying its run number.
std::shared_ptr<ScriptedAddon> AlwaysReported(Harness& h) {
  auto probe = h.AddAddon("probe");
  probe->Script([](const base::Context&, const addon::Target&, int call) -> base::Expected<addon::Result> {
    return ScriptedAddon::WithStatus(addon::Status::kUp, {{"run", static_cast<double>(call)}});
  });
  config::Check check = MakeCheck("web", "probe");
  check.report = "always";
  h.cfg.checks = {check};
  return probe;
}

TEST(MinSendGapTest, SaturatesAndRefusesNonFiniteRates) {
  struct Case {
    double rps;
    base::Duration want;
  };
  const std::vector<Case> cases = {
      {0, base::Duration(0)},
      {-1, base::Duration(0)},
      {std::nan(""), base::Duration(0)},
      {std::numeric_limits<double>::infinity(), base::Duration(0)},
      {2, std::chrono::milliseconds(500)},
      {3, base::Duration(333333333)},
      {1e-9, base::Duration(1'000'000'000'000'000'000)},
      {1e-30, base::kMaxDuration},
      {std::numeric_limits<double>::denorm_min(), base::kMaxDuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rps);
    EXPECT_EQ(MinSendGap(c.rps), c.want);
  }
}

TEST(PublishTest, RetryableAndOutdatedAnswersSpoolAndTheNextAcceptedSendDrainsOldestFirst) {
  Harness h;
  h.UseSpool();
  h.drain_interval = 1h;
  AlwaysReported(h);
  h.sender->Push(Unavailable(503));
  h.sender->Push(Outdated());
  h.Start(2);
  h.Advance(StartOffset(h.cfg.checks[0]));
  h.Advance(60s);
  EXPECT_EQ(*h.spool_store->Len(), 2);
  h.Advance(60s);

  EXPECT_EQ(Runs(h.sender->Sent()), (std::vector<double>{0, 1, 2, 0, 1}));
  EXPECT_EQ(*h.spool_store->Len(), 0);
  auto spooled = h.Logged("event spooled");
  ASSERT_EQ(spooled.size(), 2u);
  EXPECT_EQ(spooled[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(spooled[1].level, base::LogLevel::kDebug);  // held as outdated: not worth a warning each
  // Re-sent as stored, enriched once.
  for (const SentEvent& s : h.sender->Sent()) EXPECT_EQ(s.event.keys.at("agent_id"), base::Value("agent-1"));
}

TEST(PublishTest, DrainPassSendsTwentyOldestAndTheNextTickTheRest) {
  Harness h;
  h.UseSpool();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(h.spool_store->Add(Old(i)));
  h.assignments = std::make_shared<NoSet>();
  h.Start(1);
  h.Advance(30s);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("old " + std::to_string(i));
  EXPECT_EQ(Messages(h.sender->Sent()), want);
  h.Advance(30s);
  for (int i = 20; i < 25; ++i) want.push_back("old " + std::to_string(i));
  EXPECT_EQ(Messages(h.sender->Sent()), want);
  EXPECT_EQ(*h.spool_store->Len(), 0);
}

TEST(PublishTest, DrainDropsRefusedEventsAndStopsAtTheFirstRetryableOne) {
  Harness h;
  h.UseSpool();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.spool_store->Add(Old(i)));
  h.assignments = std::make_shared<NoSet>();
  h.sender->Push(Refuse());
  h.sender->Push(Unavailable());
  h.Start(1);
  h.Advance(30s);
  EXPECT_EQ(Messages(h.sender->Sent()), (std::vector<std::string>{"old 0", "old 1"}));
  EXPECT_EQ(h.Logged("spooled event rejected, dropping").size(), 1u);
  EXPECT_EQ(*h.spool_store->Len(), 2);
  h.Advance(30s);
  EXPECT_EQ(Messages(h.sender->Sent()), (std::vector<std::string>{"old 0", "old 1", "old 1", "old 2"}));
  EXPECT_EQ(*h.spool_store->Len(), 0);
}

TEST(PublishTest, UndeliverableEventsThatCannotBeSpooledAreDropped) {
  struct Case {
    std::string name;
    bool spool;
    std::int64_t cap;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no spool", false, 0, "event dropped: no spool configured"},
      {"event above the cap", true, 16, "event dropped: spool cap smaller than the event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.spool) h.UseSpool(c.cap);
    AlwaysReported(h);
    h.sender->Push(Unavailable());
    h.Start(2);
    h.Advance(StartOffset(h.cfg.checks[0]));
    ASSERT_EQ(h.Logged(c.log).size(), 1u);
    EXPECT_EQ(h.Logged(c.log)[0].level, base::LogLevel::kError);
    EXPECT_TRUE(h.Logged("event spooled").empty());
  }
}

TEST(PublishTest, PacingKeepsTheGapBetweenSends) {
  struct Case {
    double rps;
    base::Duration gap;
  };
  for (const Case& c : {Case{2, 500ms}, Case{0, 0ms}}) {
    SCOPED_TRACE(c.rps);
    Harness h;
    h.cfg.agent.zarn.max_rps = c.rps;
    h.cfg.sensors = {config::Sensor{"pair", "pair", {}}};
    ASSERT_TRUE(h.sensors.Register(std::make_shared<ScriptedSensor>(
        "pair", [](const base::Context& ctx, sensor::Emitter& e) -> base::Expected<void> {
          (void)e.Emit(ctx, Obs("one"));
          (void)e.Emit(ctx, Obs("two"));
          ctx.Wait();
          return {};
        })));
    h.Build();
    base::MonoTime t0 = h.clock.MonoNow();
    if (c.gap > 0ms) {
      h.Start(2, false);  // the drain beat and the pacing wait
      h.Advance(c.gap);
    } else {
      h.Start(1, false);
    }
    ASSERT_TRUE(h.sender->WaitSent(2));
    std::vector<SentEvent> sent = h.sender->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at - t0, 0ms);
    EXPECT_EQ(sent[1].at - sent[0].at, c.gap);
  }
}

TEST(PublishTest, ObservationsAreRenderedEnrichedOrRejected) {
  Harness h;
  h.cfg.agent.region = "eu-1";
  h.cfg.sensors = {config::Sensor{"s1", "watch", {}}};
  ASSERT_TRUE(h.sensors.Register(std::make_shared<ScriptedSensor>(
      "watch", [](const base::Context& ctx, sensor::Emitter& e) -> base::Expected<void> {
        (void)e.Emit(ctx, Obs("fine"));
        (void)e.Emit(ctx, Obs("odd", "sideways"));
        ctx.Wait();
        return {};
      })));
  h.Start(1, false);
  ASSERT_TRUE(Eventually([&] { return !h.Logged("sensor observation rejected").empty(); }));
  ASSERT_TRUE(h.runner->WaitIdle());
  ASSERT_EQ(h.sender->Sent().size(), 1u);
  report::Event e = h.sender->Sent()[0].event;
  EXPECT_EQ(e.message, "fine");
  EXPECT_EQ(e.keys.at("region"), base::Value("eu-1"));
  EXPECT_EQ(e.keys.at("agent_id"), base::Value("agent-1"));
  EXPECT_EQ(e.keys.at("sensor_id"), base::Value("s1"));
  ASSERT_EQ(h.Logged("sensor observation rejected").size(), 1u);
  EXPECT_EQ(Harness::Attr(h.Logged("sensor observation rejected")[0], "sensor"), "s1");
}

TEST(PublishTest, HeartbeatWithoutAnyRouteIsDisabledOnce) {
  struct Case {
    std::string token_env;
    base::Duration heartbeat;
    std::size_t logged;
  };
  for (const Case& c : {Case{"", 5min, 1}, Case{"", 0min, 0}, Case{"QUORLANE_INGEST_TOKEN", 5min, 0}}) {
    SCOPED_TRACE(c.token_env + " " + base::FormatDuration(c.heartbeat));
    Harness h;
    h.cfg.agent.zarn.token_env = c.token_env;
    h.cfg.agent.heartbeat = c.heartbeat;
    h.assignments = std::make_shared<NoSet>();
    h.Start(c.logged == 0 && c.heartbeat > 0min ? 2 : 1);
    h.Advance(5min);
    h.Advance(5min);
    EXPECT_EQ(h.Logged("heartbeat disabled: no ingest token configured, only an agent token").size(), c.logged);
    EXPECT_EQ(h.sender->Sent().size(), c.logged == 0 && c.heartbeat > 0min ? 2u : 0u);
  }
}

TEST(PublishTest, CheckHearsItsDispositionBeforeTheDrainStarts) {
  Harness h;
  h.UseSpool();
  ASSERT_TRUE(h.spool_store->Add(Old(0)));
  h.drain_interval = 1h;
  auto probe = h.AddAddon("probe");
  config::Check check = MakeCheck("asg_1", "probe");
  check.report = "always";
  h.assignments = std::make_shared<NoSet>();
  Gate drain_send;
  h.sender->Push(Accept());           // the check's event
  h.sender->Push(Hold(drain_send));   // the spooled one, re-sent by the drain
  h.Build().Apply({check});
  h.Start(2);
  h.clock.Advance(StartOffset(check));
  ASSERT_TRUE(drain_send.WaitArrived(1));
  // The check is free again while the drain still waits on the zarn: a
  // rerun runs at once.
  h.runner->Reruns({"asg_1"});
  EXPECT_TRUE(probe->WaitCalls(2));
  drain_send.Open();
  ASSERT_TRUE(h.runner->WaitIdle());
  EXPECT_EQ(*h.spool_store->Len(), 0);
}

// Fails Remove while `failures` lasts.
class StickySpool : public Spool {
 public:
  explicit StickySpool(std::shared_ptr<Spool> inner) : inner_(std::move(inner)) {}
  base::Expected<void> Add(const report::Event& e) override { return inner_->Add(e); }
  base::Expected<std::vector<spool::Entry>> Peek(int n) override { return inner_->Peek(n); }
  base::Expected<void> Remove(const spool::Entry& entry) override {
    if (failures.fetch_sub(1) > 0) return base::Fail("remove " + entry.name + ": permission denied");
    return inner_->Remove(entry);
  }
  std::atomic<int> failures{1};

 private:
  std::shared_ptr<Spool> inner_;
};

TEST(PublishTest, SpooledEventWhoseFileStaysIsNotSentAgain) {
  Harness h;
  h.UseSpool();
  ASSERT_TRUE(h.spool_store->Add(Old(0)));
  ASSERT_TRUE(h.spool_store->Add(Old(1)));
  auto sticky = std::make_shared<StickySpool>(h.spool);
  h.spool = sticky;
  h.assignments = std::make_shared<NoSet>();
  h.Start(1);
  h.Advance(30s);
  EXPECT_EQ(Messages(h.sender->Sent()), (std::vector<std::string>{"old 0"}));
  EXPECT_EQ(h.Logged("spooled event could not be removed").size(), 1u);
  h.Advance(30s);
  EXPECT_EQ(Messages(h.sender->Sent()), (std::vector<std::string>{"old 0", "old 1"}));
  EXPECT_EQ(*h.spool_store->Len(), 0);
}

// The publish task alone on a test's clock, its gives-back of memory
// counted rather than made.
struct TrimRig : PublishParts {
  TrimRig() {
    PublishEnv env{scheduler, base::Logger(logs), stats, busy, cfg, sender, nullptr, nullptr, nullptr, rarada,
                   results, observations, 1h, base::Duration::zero()};
    env.return_memory = [this] { trims.fetch_add(1); };
    heartbeats = std::make_unique<Heartbeats>(cfg, stats, clock, nullptr, nullptr, "", clock.MonoNow());
    publisher = std::make_unique<Publisher>(std::move(env), *heartbeats);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    thread = std::jthread([this] { publisher->Run(ctx, stop); });
  }
  ~TrimRig() {
    cancel();
    stop.Close();
  }
  // `n` check events handed over at once, as a burst of results.
  void Offer(int n) {
    for (int i = 0; i < n; ++i) {
      report::Event event{.message = "event " + std::to_string(offered++), .level = 200};
      ASSERT_TRUE(results.TrySend(Measurement{std::move(event), std::make_shared<Handoff>([](Disposition) {})}));
    }
    ASSERT_TRUE(sender->WaitSent(static_cast<std::size_t>(offered)));
  }
  // Moves the clock on; what it made due is handled by the time it returns.
  void Advance(base::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(busy.WaitIdle(kWait));
  }

  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>(clock);
  std::unique_ptr<Heartbeats> heartbeats;
  std::unique_ptr<Publisher> publisher;
  std::atomic<int> trims{0};
  int offered = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Chan<char> stop;
  std::jthread thread;  // last: joined before what it uses goes
};

TEST(PublishTest, ABurstIsGivenBackAtOnceOrOnceItsEventsPause) {
  TrimRig rig;
  // The first burst is given back as soon as the queue runs dry.
  rig.Offer(40);
  ASSERT_TRUE(Eventually([&] { return rig.trims.load() == 1; }));
  rig.Advance(2s);
  EXPECT_EQ(rig.trims.load(), 1);

  // The next, within the least gap between trims, waits for a pause: one
  // more event half-way puts it off again.
  rig.Offer(40);
  rig.Advance(500ms);
  EXPECT_EQ(rig.trims.load(), 1);
  rig.Offer(1);
  rig.Advance(600ms);
  EXPECT_EQ(rig.trims.load(), 1);
  rig.Advance(1s);
  EXPECT_EQ(rig.trims.load(), 2);

  // Too few events since: nothing to give back, however long it is quiet.
  rig.Offer(10);
  rig.Advance(1min);
  EXPECT_EQ(rig.trims.load(), 2);
  EXPECT_EQ(rig.sender->Sent().size(), 91u);
}

}  // namespace
}  // namespace rarada::runner
