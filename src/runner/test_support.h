// Scripted parts for the runner's tests: a sender with an outcome queue
// that records each event with its time, addons and sensors driven by the
// test, a gate to hold a call until the test lets it go, and a harness that
// runs a Runner in a thread of its own, on a fake clock or the system's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "addon/addon.h"
#include "addon/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fake_clock.h"
#include "base/log.h"
#include "config/config.h"
#include "report/client_errors.h"
#include "report/outdated_error.h"
#include "runner/adapters.h"
#include "runner/busy.h"
#include "runner/handoff.h"
#include "runner/runner.h"
#include "runner/scheduler.h"
#include "runner/stats.h"
#include "sensor/sensor.h"
#include "spool/spool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace rarada::runner::testing {

using namespace std::chrono_literals;

inline constexpr base::Duration kWait = 10s;  // real time before a broken test gives up

// Polls `done` until it holds, for effects of threads the test does not
// drive (a sensor's own thread); false after kWait.
inline bool Eventually(const std::function<bool()>& done) {
  return rarada::testing::WaitUntil(done, kWait, 1ms);
}

// Holds callers until opened; counts who arrived.
class Gate {
 public:
  // Waits until Open or the end of ctx; true when opened.
  bool Pass(const base::Context& ctx) {
    // The hook outlives the lock: it may run on this thread at once.
    auto hook = ctx.AfterFunc([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    return open_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// What the scripted sender does with one event.
struct Outcome {
  enum Kind { kAccept, kRetryable, kOutdated, kReject, kHold } kind = kAccept;
  int status = 503;
  Gate* gate = nullptr;  // kHold: until opened (then accepted) or the context ends
};
inline Outcome Accept() { return {}; }
inline Outcome Unavailable(int status = 503) { return {Outcome::kRetryable, status}; }
inline Outcome Outdated() { return {Outcome::kOutdated}; }
inline Outcome Refuse() { return {Outcome::kReject, 400}; }
inline Outcome Hold(Gate& gate) { return {Outcome::kHold, 0, &gate}; }

struct SentEvent {
  report::Event event;
  base::MonoTime at;
  bool accepted = false;
};

class ScriptedSender : public Sender {
 public:
  explicit ScriptedSender(base::Clock& clock) : clock_(clock) {}

  // Outcomes are used in order; once they run out every event is accepted.
  void Push(Outcome o) {
    std::lock_guard lock(mu_);
    script_.push_back(o);
  }

  base::Expected<report::Ack> Send(const base::Context& ctx, const report::Event& event) override {
    Outcome o;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        o = script_.front();
        script_.pop_front();
      }
    }
    if (o.kind == Outcome::kHold && !o.gate->Pass(ctx)) {
      Record(event, false);
      return base::Fail(report::MakeCancelledError(ctx.Err()));
    }
    Record(event, o.kind == Outcome::kAccept || o.kind == Outcome::kHold);
    switch (o.kind) {
      case Outcome::kAccept:
      case Outcome::kHold:
        return report::Ack{};
      case Outcome::kRetryable:
        return base::Fail(report::MakeRetryableError({o.status, {}, "unavailable"}));
      case Outcome::kOutdated:
        return base::Fail(report::MakeOutdatedError({}));
      case Outcome::kReject:
        return base::Fail(base::Error::New("ingest: status 400: bad event"));
    }
    return report::Ack{};
  }

  std::vector<SentEvent> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<SentEvent> Accepted() {
    std::vector<SentEvent> out;
    for (SentEvent& s : Sent()) {
      if (s.accepted) out.push_back(std::move(s));
    }
    return out;
  }
  bool WaitSent(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return sent_.size() >= n; });
  }

 private:
  void Record(const report::Event& event, bool accepted) {
    std::lock_guard lock(mu_);
    sent_.push_back({event, clock_.MonoNow(), accepted});
    cv_.notify_all();
  }

  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> script_;
  std::vector<SentEvent> sent_;
};

struct AddonCall {
  base::MonoTime at;
  addon::Target target;
  const base::ValueMap* settings;  // the run's prepared settings, where they are kept
};

// An addon whose every run is the test's function (up when none is set).
// Its settings are the params as they were prepared.
class ScriptedAddon : public addon::AddonOf<base::ValueMap> {
 public:
  using Behaviour = std::function<base::Expected<addon::Result>(const base::Context&, const addon::Target&, int call)>;

  ScriptedAddon(std::string name, base::Clock& clock, addon::Descriptor descriptor = {})
      : name_(std::move(name)), clock_(clock), descriptor_(std::move(descriptor)) {}

  void Script(Behaviour b) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(b);
  }

  base::Expected<base::ValueMap> Read(const addon::Target& target) const override { return target.params; }
  base::Expected<addon::Result> Check(const base::Context& ctx, const addon::Target& target,
                                      const base::ValueMap& settings) override {
    Behaviour b;
    int call;
    {
      std::lock_guard lock(mu_);
      call = static_cast<int>(calls_.size());
      calls_.push_back({clock_.MonoNow(), target, &settings});
      b = behaviour_;
      cv_.notify_all();
    }
    base::Expected<addon::Result> out = b ? b(ctx, target, call) : Up();
    {
      std::lock_guard lock(mu_);
      ++returned_;
      cv_.notify_all();
    }
    return out;
  }
  addon::Descriptor Describe() const override { return descriptor_; }
  std::string Name() const override { return name_; }

  std::vector<AddonCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return calls_.size() >= n; });
  }
  bool WaitReturned(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return returned_ >= n; });
  }

  static addon::Result Up() { return WithStatus(addon::Status::kUp); }
  static addon::Result WithStatus(addon::Status s, std::map<std::string, double> metrics = {}) {
    addon::Result r;
    r.status = s;
    r.metrics = std::move(metrics);
    return r;
  }

 private:
  const std::string name_;
  base::Clock& clock_;
  const addon::Descriptor descriptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  Behaviour behaviour_;
  std::vector<AddonCall> calls_;
  int returned_ = 0;
};

// Records every fleet heartbeat, to read the statistics the runner kept.
class RecordingFleet : public FleetHeartbeater {
 public:
  base::Expected<void> FleetHeartbeat(const base::Context&, std::int64_t, std::string_view,
                                      const report::FleetStats& stats) override {
    std::lock_guard lock(mu_);
    beats_.push_back(stats);
    return {};
  }
  std::vector<report::FleetStats> Beats() {
    std::lock_guard lock(mu_);
    return beats_;
  }

 private:
  std::mutex mu_;
  std::vector<report::FleetStats> beats_;
};

// A set not yet known: lets a runner without checks or sensors run.
class NoSet : public AssignmentSource {
 public:
  AssignmentStatus Status(base::MonoTime) override { return {}; }
};

// A sensor whose Run is the test's function.
class ScriptedSensor : public sensor::Sensor {
 public:
  using Body = std::function<base::Expected<void>(const base::Context&, sensor::Emitter&)>;
  ScriptedSensor(std::string name, Body body, bool stateful = false)
      : name_(std::move(name)), body_(std::move(body)), stateful_(stateful) {}
  sensor::Descriptor Describe() const override {
    sensor::Descriptor d;
    d.stateful = stateful_;
    return d;
  }
  std::string Name() const override { return name_; }
  base::Expected<void> Run(const base::Context& ctx, sensor::Emitter& emitter) override { return body_(ctx, emitter); }
  base::Expected<void> Validate(const sensor::Config&) const override { return {}; }

 private:
  std::string name_;
  Body body_;
  bool stateful_;
};

// `status` by its text; any other text gives a value outside the enum, which
// the renderer refuses.
inline sensor::Observation Obs(std::string message, std::string_view status = "up") {
  sensor::Status code{};
  for (sensor::Status s : {sensor::Status::kUp, sensor::Status::kDegraded, sensor::Status::kDown}) {
    if (sensor::StatusText(s) == status) code = s;
  }
  return sensor::Observation{"test-kind", code, std::move(message), {}};
}

inline config::Check MakeCheck(std::string id, std::string addon, base::Duration interval = 60s) {
  config::Check c;
  c.id = std::move(id);
  c.addon = std::move(addon);
  c.interval = interval;
  c.report = "on_change";
  c.assigned = c.id.starts_with("asg_");
  return c;
}

using rarada::testing::TempDir;

// What a publish task works with, on a fake clock, for a test that runs
// one alone and hands it events itself.
struct PublishParts {
  base::FakeClock clock;
  std::shared_ptr<base::CaptureLogHandler> logs = std::make_shared<base::CaptureLogHandler>();
  Stats stats;
  Scheduler scheduler{1, clock, stats};
  Busy busy;
  config::Config cfg;
  std::vector<std::string> rarada;
  base::Chan<Measurement> results{std::numeric_limits<std::size_t>::max()};
  base::Chan<SensorMeasurement> observations{kObservationQueue};
};

// A Runner in its own thread: on `clock`, the fake one, unless it is given
// the system clock, whose beats the scheduler's workers wait for themselves.
class Harness {
 public:
  explicit Harness(base::Clock* run_clock = nullptr)
      : time(run_clock ? *run_clock : clock), sender(std::make_shared<ScriptedSender>(time)) {
    cfg.agent.id = "agent-1";
    cfg.agent.max_concurrent = 8;
    cfg.agent.zarn.token_env = "QUORLANE_INGEST_TOKEN";
  }
  ~Harness() {
    if (thread_.joinable()) (void)Stop();
  }

  std::shared_ptr<ScriptedAddon> AddAddon(std::string name, addon::Descriptor d = {}) {
    auto a = std::make_shared<ScriptedAddon>(std::move(name), time, std::move(d));
    EXPECT_TRUE(registry.Register(a).has_value());
    return a;
  }
  // A real spool in a temporary directory.
  std::shared_ptr<spool::Spool> UseSpool(std::int64_t max_bytes = 0) {
    auto opened = spool::Spool::Open(dir.path() + "/spool", max_bytes);
    EXPECT_TRUE(opened.has_value());
    std::shared_ptr<spool::Spool> s = std::move(*opened);
    spool_store = s;
    spool = std::make_shared<SpoolSeams>(s);
    return s;
  }

  Options MakeOptions() {
    Options o;
    o.config = cfg;
    o.registry = &registry;
    o.sensors = &sensors;
    o.sender = sender;
    o.spool = spool;
    o.log = base::Logger(logs);
    o.version = version;
    o.assignments = assignments;
    o.fleet = fleet;
    o.agent_beat = agent_beat;
    o.clock = &time;
    o.state_dir = state_dir;
    o.drain_interval = drain_interval;
    return o;
  }

  Runner& Build() {
    auto made = New(MakeOptions());
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      std::abort();  // every test needs its runner
    }
    runner = std::move(*made);
    return *runner;
  }

  // Starts Run and, on the fake clock, waits until `timers` clock calls are
  // armed (each check's first run, the drain beat, the heartbeat beat).
  void Start(std::size_t timers, bool wait_idle = true) {
    if (!runner) Build();
    if (run_on_clock) {
      std::tie(ctx_, cancel_) = base::WithTimeout(base::Background(), 1000h, time);
    } else {
      std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    }
    thread_ = std::jthread([this] { result_ = runner->Run(ctx_); });
    if (&time != &clock) return;  // real time: the test waits for what it looks at
    ASSERT_TRUE(clock.BlockUntilTimers(timers));
    if (wait_idle) {
      ASSERT_TRUE(runner->WaitIdle());
    }
  }
  // Moves the fake time and waits until the runner rests again.
  void Advance(base::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(runner->WaitIdle());
  }
  base::Expected<void> Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    return result_.value_or(base::Expected<void>{});
  }
  // Ends the run's context without waiting for Run to return.
  void Cancel() {
    if (cancel_) cancel_();
  }
  // Waits for Run to return by itself (a sensor stopped).
  base::Expected<void> Join() {
    if (thread_.joinable()) thread_.join();
    return result_.value_or(base::Expected<void>{});
  }
  bool Returned() const { return result_.has_value(); }

  std::vector<base::LogRecord> Logged(std::string_view message) { return logs->WithMessage(message); }
  static std::string Attr(const base::LogRecord& r, std::string_view key) {
    for (const auto& a : r.attrs) {
      if (a.key == key) return a.value;
    }
    return "<missing>";
  }

  base::FakeClock clock;
  base::Clock& time;  // the runner's, the addons' and the sender's: `clock` or the given one
  std::shared_ptr<base::CaptureLogHandler> logs = std::make_shared<base::CaptureLogHandler>();
  addon::Registry registry;
  sensor::Registry sensors;
  std::shared_ptr<ScriptedSender> sender;
  config::Config cfg;
  TempDir dir;
  std::shared_ptr<spool::Spool> spool_store;
  std::shared_ptr<Spool> spool;
  std::string version;
  std::shared_ptr<AssignmentSource> assignments;
  std::shared_ptr<FleetHeartbeater> fleet;
  std::shared_ptr<AgentHeartbeater> agent_beat;
  std::string state_dir;
  base::Duration drain_interval{0};
  // Run's context on the fake clock (one more timer for Start), so that
  // the bounds of requests made within it are fake time too.
  bool run_on_clock = false;
  std::unique_ptr<Runner> runner;

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  std::optional<base::Expected<void>> result_;
};

}  // namespace rarada::runner::testing
