// The Runner's life: what New refuses, how Run starts sensors and stops
// everything in order on every way out, and what happens to observations
// while it stops.
#include "runner/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "runner/publisher.h"
#include "runner/sensor_emitter.h"
#include "runner/test_support.h"

namespace rarada::runner {
namespace {

using namespace testing;

TEST(NewTest, RefusesMissingParts) {
  base::FakeClock clock;
  addon::Registry registry;
  sensor::Registry sensors;
  auto sender = std::make_shared<ScriptedSender>(clock);
  config::Config with_check;
  with_check.checks = {MakeCheck("web", "probe")};
  config::Config with_sensor;
  with_sensor.sensors = {config::Sensor{"s", "watch", {}}};

  struct Case {
    std::string name;
    Options options;
    std::string error;  // empty: accepted
  };
  auto options = [&](config::Config cfg) {
    Options o;
    o.config = std::move(cfg);
    o.registry = &registry;
    o.sender = sender;
    o.clock = &clock;
    return o;
  };
  std::vector<Case> cases;
  cases.push_back({"no sender", options(with_check), "runner: sender is required"});
  cases.back().options.sender = nullptr;
  cases.push_back({"no registry", options(with_check), "runner: registry is required"});
  cases.back().options.registry = nullptr;
  cases.push_back({"nothing to run", options({}), "runner: no checks or sensors configured"});
  cases.push_back({"a fleet box: nothing of its own, an assignment source", options({}), ""});
  cases.back().options.assignments = std::make_shared<NoSet>();
  cases.push_back({"sensors without their registry", options(with_sensor), "runner: sensor registry is required"});
  cases.push_back({"sensors with their registry", options(with_sensor), ""});
  cases.back().options.sensors = &sensors;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = New(std::move(c.options));
    if (c.error.empty()) {
      EXPECT_TRUE(made.has_value());
      EXPECT_EQ(clock.PendingTimers(), 0u);  // nothing started
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().Text(), c.error);
    }
  }
}

TEST(RunTest, RunsOnlyOnce) {
  Harness h;
  h.AddAddon("probe");
  h.cfg.checks = {MakeCheck("web", "probe")};
  h.Start(2);
  ASSERT_TRUE(h.Stop());
  auto again = h.runner->Run(base::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "runner: run more than once");
}

class ConfigurableSensor : public ScriptedSensor, public sensor::Configurer {
 public:
  using ScriptedSensor::ScriptedSensor;
  base::Expected<std::shared_ptr<sensor::Sensor>> Configure(const sensor::Config& config) const override {
    {
      std::lock_guard lock(mu);
      configs.push_back(config);
    }
    if (config.params.contains("bad")) return base::Fail("bad setting");
    return std::shared_ptr<sensor::Sensor>(configured);
  }
  mutable std::mutex mu;
  mutable std::vector<sensor::Config> configs;
  std::shared_ptr<ScriptedSensor> configured;
};

TEST(RunTest, EarlyRefusalsStopAndJoinWhatWasStarted) {
  struct Case {
    std::string name;
    config::Sensor failing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown sensor", {"s2", "nope", {}}, "runner: unknown sensor \"nope\""},
      {"configure fails", {"s2", "conf", {{"bad", true}}}, "runner: configure sensor s2 (conf): bad setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto probe = h.AddAddon("probe");
    std::atomic<bool> returned{false};
    ASSERT_TRUE(h.sensors.Register(std::make_shared<ScriptedSensor>(
        "watch", [&returned](const base::Context& ctx, sensor::Emitter&) -> base::Expected<void> {
          ctx.Wait();
          returned = true;
          return {};
        })));
    auto conf = std::make_shared<ConfigurableSensor>("conf", nullptr);
    ASSERT_TRUE(h.sensors.Register(conf));
    h.cfg.checks = {MakeCheck("web", "probe")};
    h.cfg.sensors = {config::Sensor{"s1", "watch", {}}, c.failing};
    h.Build();
    base::Expected<void> ran = h.runner->Run(base::Background());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Text(), c.error);
    EXPECT_TRUE(returned);                       // the sensor already started has ended
    EXPECT_EQ(h.clock.PendingTimers(), 0u);      // the check's schedule is gone
    EXPECT_EQ(h.runner->WorkerThreads(), 0u);
    h.clock.Advance(10min);
    EXPECT_TRUE(probe->Calls().empty());
  }
}

TEST(RunTest, ConfigurerSensorRunsAsItsConfiguredCopy) {
  Harness h;
  h.state_dir = h.dir.path() + "/state";
  std::atomic<int> runs{0};
  auto copy = std::make_shared<ScriptedSensor>("conf", [&runs](const base::Context& ctx, sensor::Emitter&) -> base::Expected<void> {
    ++runs;
    ctx.Wait();
    return {};
  });
  auto factory = std::make_shared<ConfigurableSensor>(
      "conf", [](const base::Context&, sensor::Emitter&) -> base::Expected<void> { return base::Fail("factory ran"); },
      true);
  factory->configured = copy;
  ASSERT_TRUE(h.sensors.Register(factory));
  h.cfg.sensors = {config::Sensor{"s1", "conf", {{"paths", "/etc"}}}};
  h.Start(1, false);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  ASSERT_TRUE(h.Stop());
  ASSERT_EQ(factory->configs.size(), 1u);
  EXPECT_EQ(factory->configs[0].id, "s1");
  EXPECT_EQ(factory->configs[0].params.at("paths"), base::Value("/etc"));
  EXPECT_EQ(factory->configs[0].state_dir, h.state_dir + "/conf/s1");
}

TEST(RunTest, SensorThatStopsEndsTheAgent) {
  struct Case {
    std::string name;
    base::Expected<void> returns;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no error", {}, "sensor s1 (watch): stopped unexpectedly"},
      {"an error", base::Fail("journal closed"), "sensor s1 (watch): journal closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.AddAddon("probe");
    h.cfg.checks = {MakeCheck("web", "probe")};
    h.cfg.sensors = {config::Sensor{"s1", "watch", {}}};
    Gate go;
    ASSERT_TRUE(h.sensors.Register(std::make_shared<ScriptedSensor>(
        "watch", [&](const base::Context& ctx, sensor::Emitter&) -> base::Expected<void> {
          go.Pass(ctx);
          return c.returns;
        })));
    h.Start(2);
    go.Open();
    base::Expected<void> ran = h.Join();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Text(), c.error);
    EXPECT_EQ(h.clock.PendingTimers(), 0u);
  }
}

TEST(RunTest, CheckStillRunningAtStopIsWaitedFor) {
  Harness h;
  auto probe = h.AddAddon("probe");
  probe->Script([](const base::Context& ctx, const addon::Target&, int) -> base::Expected<addon::Result> {
    ctx.Wait();  // an addon that ends only with its context
    return ScriptedAddon::Up();
  });
  h.cfg.checks = {MakeCheck("web", "probe")};
  h.Start(2);
  h.clock.Advance(5s);
  ASSERT_TRUE(probe->WaitCalls(1));
  ASSERT_TRUE(h.Stop());
  EXPECT_TRUE(probe->WaitReturned(1));
  EXPECT_EQ(h.runner->WorkerThreads(), 0u);
  EXPECT_EQ(h.clock.PendingTimers(), 0u);
  EXPECT_TRUE(h.sender->Sent().empty());  // its outcome came after the end: dropped
}

TEST(RunTest, FlushWaitsForChecksAndSensorsThenDeliversWhatTheyLeft) {
  Harness h;
  auto probe = h.AddAddon("probe");
  Gate check_end;
  probe->Script([&](const base::Context& ctx, const addon::Target&, int) -> base::Expected<addon::Result> {
    ctx.Wait();
    check_end.Pass(base::Background());  // lingers after the stop until the test lets it go
    return ScriptedAddon::Up();
  });
  std::atomic<bool> sensor_done{false};
  ASSERT_TRUE(h.sensors.Register(std::make_shared<ScriptedSensor>(
      "watch", [&](const base::Context& ctx, sensor::Emitter& e) -> base::Expected<void> {
        ctx.Wait();
        (void)e.Emit(base::Background(), Obs("last words"));  // its own context: still taken
        sensor_done = true;
        return {};
      })));
  h.cfg.checks = {MakeCheck("web", "probe")};
  h.cfg.sensors = {config::Sensor{"s1", "watch", {}}};
  h.Start(2);
  h.clock.Advance(5s);
  ASSERT_TRUE(probe->WaitCalls(1));
  h.Cancel();
  ASSERT_TRUE(check_end.WaitArrived(1));
  ASSERT_TRUE(Eventually([&] { return sensor_done.load(); }));
  EXPECT_TRUE(h.sender->Sent().empty());  // no flush while a check still runs
  check_end.Open();
  ASSERT_TRUE(h.Join());
  ASSERT_EQ(h.sender->Sent().size(), 1u);
  EXPECT_EQ(h.sender->Sent()[0].event.message, "last words");
}

TEST(RunTest, ObservationsAtStopAreFlushedAndWhatTheFlushCannotDeliverIsSpooled) {
  Harness h;
  auto stored = h.UseSpool();
  std::atomic<bool> emitted{false};
  ASSERT_TRUE(h.sensors.Register(std::make_shared<ScriptedSensor>(
      "watch", [&](const base::Context& ctx, sensor::Emitter& e) -> base::Expected<void> {
        for (const char* m : {"one", "two", "three"}) (void)e.Emit(ctx, Obs(m));
        emitted = true;
        ctx.Wait();
        return {};
      })));
  h.cfg.sensors = {config::Sensor{"s1", "watch", {}}};
  Gate live_send;
  Gate flush_send;
  h.sender->Push(Hold(live_send));   // "one", live: cut by the stop
  h.sender->Push(Accept());          // "one" again, in the flush
  h.sender->Push(Hold(flush_send));  // "two": outlasts the flush budget
  h.Start(1, false);
  ASSERT_TRUE(live_send.WaitArrived(1));
  ASSERT_TRUE(Eventually([&] { return emitted.load(); }));
  h.Cancel();
  ASSERT_TRUE(flush_send.WaitArrived(1));
  h.clock.Advance(kFlushBudget);
  ASSERT_TRUE(h.Join());

  std::vector<SentEvent> sent = h.sender->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].event.message, "one");
  EXPECT_FALSE(sent[0].accepted);
  EXPECT_EQ(sent[1].event.message, "one");
  EXPECT_TRUE(sent[1].accepted);
  EXPECT_EQ(sent[2].event.message, "two");
  auto left = stored->Peek(10);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].event.message, "two");
  EXPECT_EQ((*left)[1].event.message, "three");
  EXPECT_EQ((*left)[1].event.keys.at("agent_id"), base::Value("agent-1"));
  EXPECT_EQ(h.Logged("event spooled").size(), 2u);
  EXPECT_TRUE(h.Logged("event rejected").empty());
}

TEST(RunTest, SensorsLastEmitsNeverHangTheStop) {
  Harness h;
  constexpr int kMany = static_cast<int>(kObservationQueue) + 44;
  ASSERT_TRUE(h.sensors.Register(std::make_shared<ScriptedSensor>(
      "watch", [](const base::Context& ctx, sensor::Emitter& e) -> base::Expected<void> {
        ctx.Wait();
        for (int i = 0; i < kMany; ++i) (void)e.Emit(base::Background(), Obs("bye " + std::to_string(i)));
        return {};
      })));
  h.cfg.sensors = {config::Sensor{"s1", "watch", {}}};
  h.Start(1, false);
  auto stopped = std::async(std::launch::async, [&h] { return h.Stop(); });
  if (stopped.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "Run did not return";
    std::abort();
  }
  ASSERT_TRUE(stopped.get());
  std::vector<SentEvent> sent = h.sender->Sent();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kMany));
  EXPECT_EQ(sent.front().event.message, "bye 0");
  EXPECT_EQ(sent.back().event.message, "bye " + std::to_string(kMany - 1));
}

TEST(SensorEmitterTest, WaitsForRoomOrTheEndOfItsContext) {
  base::Chan<SensorMeasurement> queue(1);
  Stats stats;
  Busy busy;
  SensorEmitter emitter("watch", "s1", queue, &stats, busy);
  ASSERT_TRUE(emitter.Emit(base::Background(), Obs("first")));
  EXPECT_EQ(stats.sensor_events.load(), 1u);
  EXPECT_EQ(stats.sensor_queue_depth_max.load(), 1);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto blocked = std::async(std::launch::async, [&, ctx = ctx] { return emitter.Emit(ctx, Obs("second")); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);  // the queue is full
  cancel();
  base::Expected<void> result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled()));
  EXPECT_EQ(stats.sensor_events.load(), 1u);
  std::optional<SensorMeasurement> got = queue.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "watch");
  EXPECT_EQ(got->id, "s1");
  EXPECT_EQ(got->observation.message, "first");
}

}  // namespace
}  // namespace rarada::runner
