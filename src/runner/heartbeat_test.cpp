// Heartbeat contents: the statistics since the last beat, the level that
// flags trouble, the spool and assignment gauges, the fleet form, and the
// agent route with its fall-back to ingest.
#include "runner/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "runner/test_support.h"

namespace rarada::runner {
namespace {

using namespace testing;

class GaugedSpool : public Spool, public SpoolCap, public SpoolGauges {
 public:
  base::Expected<void> Add(const report::Event&) override { return {}; }
  base::Expected<std::vector<spool::Entry>> Peek(int) override { return std::vector<spool::Entry>{}; }
  base::Expected<void> Remove(const spool::Entry&) override { return {}; }
  std::int64_t MaxBytes() const override { return cap; }
  base::Expected<std::int64_t> Bytes() override {
    if (unreadable) return base::Fail("spool unreadable");
    return bytes;
  }
  std::uint64_t Dropped() override { return dropped; }
  base::Expected<std::int64_t> Len() override {
    if (unreadable) return base::Fail("spool unreadable");
    return len;
  }

  std::int64_t cap = 0;
  std::int64_t bytes = 0;
  std::int64_t len = 0;
  std::uint64_t dropped = 0;
  bool unreadable = false;
};

class PlainSpool : public Spool {
 public:
  base::Expected<void> Add(const report::Event&) override { return {}; }
  base::Expected<std::vector<spool::Entry>> Peek(int) override { return std::vector<spool::Entry>{}; }
  base::Expected<void> Remove(const spool::Entry&) override { return {}; }
};

class FixedSet : public AssignmentSource {
 public:
  AssignmentStatus Status(base::MonoTime) override { return status; }
  AssignmentStatus status;
};

class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() {
    cfg.agent.id = "agent-1";
    cfg.checks = {MakeCheck("a", "probe"), MakeCheck("b", "probe")};
    cfg.sensors = {config::Sensor{"s", "watch", {}}};
  }
  Heartbeats Make(std::shared_ptr<Spool> spool = nullptr, std::shared_ptr<AssignmentSource> set = nullptr) {
    return Heartbeats(cfg, stats, clock, std::move(spool), std::move(set), "1.2.3", clock.MonoNow());
  }

  config::Config cfg;
  Stats stats;
  base::FakeClock clock;
};

TEST_F(HeartbeatTest, QuietBeatIsUpWithEveryCounterZero) {
  Heartbeats hb = Make();
  clock.Advance(90s);
  report::Event e = hb.Event();
  EXPECT_EQ(e.message, "rarada agent agent-1 heartbeat");
  EXPECT_EQ(e.level, 200);
  EXPECT_EQ(e.tags, (std::vector<std::string>{"addon:agent", "status:heartbeat"}));
  EXPECT_TRUE(e.assignment_id.empty());
  EXPECT_EQ(e.keys.at("agent_id"), base::Value("agent-1"));
  EXPECT_EQ(e.keys.at("checks"), base::Value(std::int64_t{2}));
  EXPECT_EQ(e.keys.at("sensors"), base::Value(std::int64_t{1}));
  EXPECT_EQ(e.keys.at("uptime_s"), base::Value(90.0));
  EXPECT_EQ(e.keys.at("version"), base::Value("1.2.3"));
  for (const char* key : {"events_sent", "events_spooled", "events_rejected", "events_dropped", "checks_run",
                          "checks_failed", "sensor_events", "sensor_failures", "sensor_queue_depth_max",
                          "queue_depth_max", "supervisor_restarts"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(e.keys.at(key), base::Value(std::int64_t{0}));
  }
  for (const char* key : {"check_ms_max", "check_ms_avg", "skew_ms_max", "queue_wait_ms_max"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(e.keys.at(key), base::Value(0.0));
  }
  for (const char* key : {"assignments", "spool_depth", "spool_max_bytes", "region"}) {
    EXPECT_FALSE(e.keys.contains(key)) << key;
  }
}

TEST_F(HeartbeatTest, TroubleRaisesTheLevelForOneBeat) {
  struct Case {
    std::string name;
    std::function<void(Stats&)> raise;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"rejected", [](Stats& s) { s.events_rejected = 1; }, "events_rejected"},
      {"dropped", [](Stats& s) { s.events_dropped = 1; }, "events_dropped"},
      {"sensor failed", [](Stats& s) { s.sensor_failures = 1; }, "sensor_failures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Heartbeats hb = Make();
    c.raise(stats);
    report::Event first = hb.Event();
    EXPECT_EQ(first.level, 300);
    EXPECT_EQ(first.keys.at(c.key), base::Value(std::int64_t{1}));
    report::Event second = hb.Event();
    EXPECT_EQ(second.level, 200);
    EXPECT_EQ(second.keys.at(c.key), base::Value(std::int64_t{0}));
  }
}

TEST_F(HeartbeatTest, CheckTimesInMilliseconds) {
  Heartbeats hb = Make();
  stats.checks_run = 2;
  stats.check_duration_sum = std::chrono::nanoseconds(30ms).count();
  Stats::RaiseMax(stats.check_duration_max, 20ms);
  Stats::RaiseMax(stats.skew_max, 1500us);
  Stats::RaiseMax(stats.check_duration_max, 10ms);  // a maximum only rises
  stats.QueueEnter();
  stats.QueueEnter();
  stats.QueueLeave();
  report::Event e = hb.Event();
  EXPECT_EQ(e.keys.at("check_ms_avg"), base::Value(15.0));
  EXPECT_EQ(e.keys.at("check_ms_max"), base::Value(20.0));
  EXPECT_EQ(e.keys.at("skew_ms_max"), base::Value(1.5));
  EXPECT_EQ(e.keys.at("queue_depth_max"), base::Value(std::int64_t{2}));
  EXPECT_EQ(stats.queue_depth_now.load(), 1);  // a live gauge: not zeroed
}

TEST_F(HeartbeatTest, SpoolGauges) {
  auto spool = std::make_shared<GaugedSpool>();
  spool->cap = 64 << 20;
  spool->bytes = 1000;
  spool->len = 3;
  spool->dropped = 3;
  Heartbeats hb = Make(spool);

  report::Event e = hb.Event();  // the first beat reports every drop so far
  EXPECT_EQ(e.keys.at("spool_max_bytes"), base::Value(std::int64_t{64 << 20}));
  EXPECT_EQ(e.keys.at("spool_depth"), base::Value(std::int64_t{3}));
  EXPECT_EQ(e.keys.at("spool_bytes"), base::Value(std::int64_t{1000}));
  EXPECT_EQ(e.keys.at("spool_unreadable"), base::Value(std::int64_t{0}));
  EXPECT_EQ(e.keys.at("spool_drops"), base::Value(std::int64_t{3}));
  EXPECT_EQ(e.keys.at("spool_drops_total"), base::Value(std::int64_t{3}));
  EXPECT_EQ(e.level, 300);

  struct Step {
    std::string name;
    std::uint64_t dropped;
    std::int64_t bytes;
    bool unreadable;
    std::int64_t drops;
    std::int64_t level;
  };
  const std::vector<Step> steps = {
      {"grew from 3 to 5", 5, 1000, false, 2, 300},
      {"nothing new", 5, 1000, false, 0, 200},
      {"over the cap", 5, 70 << 20, false, 0, 300},
      {"unreadable", 5, 0, true, 0, 300},
      {"count started again", 1, 1000, false, 1, 300},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    spool->dropped = s.dropped;
    spool->bytes = s.bytes;
    spool->unreadable = s.unreadable;
    report::Event beat = hb.Event();
    EXPECT_EQ(beat.keys.at("spool_drops"), base::Value(s.drops));
    EXPECT_EQ(beat.keys.at("spool_drops_total"), base::Value(static_cast<std::int64_t>(s.dropped)));
    EXPECT_EQ(beat.keys.at("spool_unreadable"), base::Value(std::int64_t{s.unreadable ? 1 : 0}));
    EXPECT_EQ(beat.keys.contains("spool_depth"), !s.unreadable);
    EXPECT_EQ(beat.level, s.level);
  }

  Heartbeats plain = Make(std::make_shared<PlainSpool>());
  report::Event p = plain.Event();
  for (const char* key : {"spool_max_bytes", "spool_depth", "spool_bytes", "spool_unreadable", "spool_drops"}) {
    EXPECT_FALSE(p.keys.contains(key)) << key;
  }
}

TEST_F(HeartbeatTest, AssignmentKeysOnlyOnceASetIsKnown) {
  auto set = std::make_shared<FixedSet>();
  Heartbeats hb = Make(nullptr, set);
  EXPECT_FALSE(hb.Event().keys.contains("assignments"));
  set->status = {true, "v7", 4, 1, 90s, 3};
  report::Event e = hb.Event();
  EXPECT_EQ(e.keys.at("assignments"), base::Value(std::int64_t{4}));
  EXPECT_EQ(e.keys.at("assignments_rejected"), base::Value(std::int64_t{1}));
  EXPECT_EQ(e.keys.at("assignments_age_s"), base::Value(90.0));
  EXPECT_EQ(e.keys.at("assignment_version"), base::Value("v7"));
}

TEST_F(HeartbeatTest, FleetStatsAndTheIntervalSinceTheLastBeat) {
  auto set = std::make_shared<FixedSet>();
  set->status = {true, "v7", 4, 1, 90s, 3};
  Heartbeats hb = Make(nullptr, set);
  stats.checks_run = 4;
  stats.events_sent = 2;
  stats.events_rejected = 1;
  stats.supervisor_restarts = 1;
  clock.Advance(10s);
  auto [first, status] = hb.Fleet();
  EXPECT_EQ(status.observed_slots, 3);
  EXPECT_EQ(first.checks_run, 4u);
  EXPECT_EQ(first.spool_sent, 2u);
  EXPECT_EQ(first.spool_rejected, 1u);
  EXPECT_EQ(first.supervisor_restarts, 1u);
  EXPECT_EQ(first.uptime_seconds, 10);
  EXPECT_EQ(first.assignments, 4);
  EXPECT_EQ(first.assignment_age_s, 90);
  EXPECT_EQ(first.interval_seconds, 0);
  clock.Advance(300s);
  auto [second, unused] = hb.Fleet();
  EXPECT_EQ(second.interval_seconds, 300);
  EXPECT_EQ(second.checks_run, 0u);
}

// A beat that was neither sent nor spooled gives its counts back: the next
// beat reports everything since the last one that left.
TEST_F(HeartbeatTest, ABeatGivenBackIsReportedByTheNext) {
  auto spool = std::make_shared<GaugedSpool>();
  Heartbeats hb = Make(spool);
  stats.events_dropped = 587;
  stats.checks_run = 2;
  stats.check_duration_sum = 300'000'000;
  stats.check_duration_max = 200'000'000;
  stats.sensor_queue_depth_max = 4;
  spool->dropped = 5;
  report::Event lost = hb.Event();
  EXPECT_EQ(lost.keys.at("events_dropped"), base::Value(std::int64_t{587}));
  hb.GiveBack();

  stats.events_dropped += 1;  // the lost beat itself
  stats.checks_run += 1;
  stats.check_duration_sum += 600'000'000;
  spool->dropped = 7;
  report::Event next = hb.Event();
  EXPECT_EQ(next.level, report::kLevelDegraded);
  EXPECT_EQ(next.keys.at("events_dropped"), base::Value(std::int64_t{588}));
  EXPECT_EQ(next.keys.at("checks_run"), base::Value(std::int64_t{3}));
  EXPECT_EQ(next.keys.at("check_ms_avg"), base::Value(300.0));
  EXPECT_EQ(next.keys.at("check_ms_max"), base::Value(200.0));
  EXPECT_EQ(next.keys.at("sensor_queue_depth_max"), base::Value(std::int64_t{4}));
  EXPECT_EQ(next.keys.at("spool_drops"), base::Value(std::int64_t{7}));
  EXPECT_EQ(next.keys.at("spool_drops_total"), base::Value(std::int64_t{7}));

  report::Event quiet = hb.Event();
  EXPECT_EQ(quiet.keys.at("events_dropped"), base::Value(std::int64_t{0}));
  EXPECT_EQ(quiet.keys.at("spool_drops"), base::Value(std::int64_t{0}));
}

TEST_F(HeartbeatTest, AFleetBeatGivenBackSpansItsIntervalInTheNext) {
  Heartbeats hb = Make();
  (void)hb.Fleet();
  clock.Advance(300s);
  stats.checks_run = 4;
  stats.events_dropped = 2;
  (void)hb.Fleet();
  hb.GiveBack();
  clock.Advance(300s);
  stats.checks_run += 1;
  auto [next, unused] = hb.Fleet();
  EXPECT_EQ(next.checks_run, 5u);
  EXPECT_EQ(next.spool_dropped, 2u);
  EXPECT_EQ(next.interval_seconds, 600);
}

TEST(RunnableAddonsTest, PrivilegedAddonsOnlyWhenEnabled) {
  base::FakeClock clock;
  addon::Registry registry;
  addon::Descriptor privileged;
  privileged.privileged = true;
  ASSERT_TRUE(registry.Register(std::make_shared<ScriptedAddon>("zeta", clock)));
  ASSERT_TRUE(registry.Register(std::make_shared<ScriptedAddon>("icmpping", clock, privileged)));
  ASSERT_TRUE(registry.Register(std::make_shared<ScriptedAddon>("alpha", clock)));
  EXPECT_EQ(RunnableAddons(&registry, {}), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(RunnableAddons(&registry, {"ICMPPING"}), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(RunnableAddons(&registry, {"icmpping"}), (std::vector<std::string>{"alpha", "icmpping", "zeta"}));
  EXPECT_TRUE(RunnableAddons(nullptr, {}).empty());
}

// The agent heartbeat route as scripted by the test.
class ScriptedAgentBeat : public AgentHeartbeater {
 public:
  base::Expected<void> AgentHeartbeat(const base::Context&, const report::Event& event,
                                      const std::vector<std::string>& addons) override {
    std::lock_guard lock(mu_);
    events.push_back(event);
    last_addons = addons;
    if (no_route) return base::Fail(report::ErrNoHeartbeatRoute());
    if (unavailable) return base::Fail(report::MakeRetryableError({503, {}, "unavailable"}));
    return {};
  }
  std::mutex mu_;
  std::vector<report::Event> events;
  std::vector<std::string> last_addons;
  bool no_route = false;
  std::atomic<bool> unavailable = false;
};

TEST(AgentHeartbeatTest, RouteFallsBackToIngestOnlyWithAnIngestCredential) {
  struct Case {
    std::string name;
    bool no_route;
    std::string token_env;
    std::size_t on_ingest;
    std::size_t failed;
  };
  const std::vector<Case> cases = {
      {"route answers", false, "QUORLANE_INGEST_TOKEN", 0, 0},
      {"no route, ingest credential", true, "QUORLANE_INGEST_TOKEN", 2, 0},
      {"no route, no ingest credential", true, "", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.AddAddon("probe");
    auto beat = std::make_shared<ScriptedAgentBeat>();
    beat->no_route = c.no_route;
    h.agent_beat = beat;
    h.cfg.agent.heartbeat = 5min;
    h.cfg.agent.region = "eu-1";
    h.cfg.agent.zarn.token_env = c.token_env;
    h.assignments = std::make_shared<NoSet>();
    h.Start(2);
    h.Advance(5min);
    h.Advance(5min);
    ASSERT_EQ(beat->events.size(), 2u);
    EXPECT_EQ(beat->last_addons, (std::vector<std::string>{"probe"}));
    EXPECT_EQ(beat->events[0].keys.at("region"), base::Value("eu-1"));
    EXPECT_EQ(h.sender->Sent().size(), c.on_ingest);
    EXPECT_EQ(h.Logged("agent heartbeat failed").size(), c.failed);
    if (!c.no_route) {
      // A beat that went through counts as sent in the next one.
      EXPECT_EQ(beat->events[1].keys.at("events_sent"), base::Value(std::int64_t{1}));
    }
  }
}

// Failed beats go nowhere (no spool on the ingest route; the agent route
// keeps none); the counts each one took reach the zarn with the next beat
// that goes through.
TEST(PublishedHeartbeatTest, AFailedBeatsCountsArriveWithTheNextBeat) {
  struct Case {
    std::string name;
    bool agent_route;
    std::int64_t dropped;  // the ingest route's failed beats are dropped events
  };
  for (const Case& c : {Case{"ingest route", false, 2}, Case{"agent route", true, 0}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.cfg.agent.heartbeat = 5min;
    h.assignments = std::make_shared<NoSet>();
    auto beat = std::make_shared<ScriptedAgentBeat>();
    if (c.agent_route) {
      h.agent_beat = beat;
    } else {
      h.sender->Push(Accept());
      h.sender->Push(Unavailable());
      h.sender->Push(Unavailable());
    }
    h.Start(2);
    h.Advance(5min);  // goes through: the next beat counts one sent
    beat->unavailable = true;
    h.Advance(5min);
    h.Advance(5min);
    beat->unavailable = false;
    h.Advance(5min);
    std::vector<report::Event> beats;
    if (c.agent_route) {
      std::lock_guard lock(beat->mu_);
      beats = beat->events;
    } else {
      for (const SentEvent& s : h.sender->Sent()) beats.push_back(s.event);
    }
    ASSERT_EQ(beats.size(), 4u);
    EXPECT_EQ(beats[3].keys.at("events_sent"), base::Value(std::int64_t{1}));
    EXPECT_EQ(beats[3].keys.at("events_dropped"), base::Value(c.dropped));
  }
}

}  // namespace
}  // namespace rarada::runner
