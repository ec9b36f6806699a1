// The agent's main loop: every check on its schedule (configured and
// server-owned), every configured sensor, the single publish task that
// sends events, spools and beats, and the orderly stop of all of them.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addon/registry.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "config/config.h"
#include "runner/assignment_source.h"
#include "runner/busy.h"
#include "runner/handoff.h"
#include "runner/scheduler.h"
#include "runner/seams.h"
#include "runner/stats.h"
#include "sensor/sensor.h"

namespace rarada::net {
class Network;
}

namespace rarada::runner {

class Supervisor;
struct CheckEnv;

// The observation queue's room; Emit waits when it is full.
inline constexpr std::size_t kObservationQueue = 256;
inline constexpr base::Duration kDefaultDrainInterval = std::chrono::seconds(30);

struct Options {
  config::Config config{};                      // copied into the runner
  const addon::Registry* registry = nullptr;    // required; outlives the runner
  const sensor::Registry* sensors = nullptr;    // required when the config has sensors
  std::shared_ptr<Sender> sender{};             // required
  std::shared_ptr<Spool> spool{};               // none: undeliverable events are dropped
  std::optional<base::Logger> log{};            // none: Info and above on standard error
  std::string version{};                        // shown in heartbeats
  std::shared_ptr<AssignmentSource> assignments{};
  std::shared_ptr<FleetHeartbeater> fleet{};       // a fleet box
  std::shared_ptr<AgentHeartbeater> agent_beat{};  // an agent credential
  base::Clock* clock = nullptr;                 // none: the system clock; outlives the runner
  base::Duration drain_interval{0};             // 0 or less: 30 seconds
  std::string state_dir{};                      // empty when nothing keeps state
  // Replaces the egress guard given to server-assigned checks (tests).
  std::shared_ptr<net::Network> guard{};
};

class Runner {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs until `parent` ends or a sensor stops; returns only after every
  // task it started has ended. A second call fails at once.
  base::Expected<void> Run(const base::Context& parent);

  // The whole server-owned set as last accepted; any time, from any thread.
  void Apply(const std::vector<config::Check>& checks);
  // Ids for which the server asks one extra run now.
  void Reruns(const std::vector<std::string>& ids);

  // For tests on a fake clock: true once nothing is in hand (no run queued
  // or running, no event or beat waiting for the publish task); false when
  // `timeout` of real time passes first.
  bool WaitIdle(base::Duration timeout = std::chrono::seconds(10));
  // Worker threads started so far (benchmarks).
  std::size_t WorkerThreads();

 private:
  friend base::Expected<std::unique_ptr<Runner>> New(Options options);
  explicit Runner(Options options);

  class SensorErrors;
  // Starts every configured sensor on a task of `tasks`; the error of the
  // first that cannot be made, none started after it.
  base::Expected<void> StartSensors(const base::Context& run_ctx, const base::CancelFunc& cancel,
                                    base::TaskGroup& tasks, SensorErrors& errors);
  void RunSensor(const base::Context& run_ctx, const base::CancelFunc& cancel, std::shared_ptr<sensor::Sensor> sensor,
                 std::string name, std::string id, SensorErrors& errors);

  // Never changed but for its checks, which Run lets go once their tasks
  // hold them.
  Options options_;
  const config::Config& cfg_ = options_.config;
  base::Clock& clock_;
  const base::Logger log_;
  const std::vector<std::string> runnable_addons_;
  const base::Duration drain_interval_;
  const base::Duration min_send_gap_;

  Stats stats_;
  Busy busy_;
  // Unbounded, yet never longer than the number of checks: each check has
  // at most one event offered at a time.
  base::Chan<Measurement> results_{std::numeric_limits<std::size_t>::max()};
  base::Chan<SensorMeasurement> observations_{kObservationQueue};
  Scheduler scheduler_;
  std::unique_ptr<CheckEnv> env_;
  std::unique_ptr<Supervisor> supervisor_;
  std::atomic<bool> ran_{false};
};

// Refuses, in this order: "runner: sender is required", "runner: registry
// is required", "runner: no checks or sensors configured" (none of either
// and no assignment source), "runner: sensor registry is required".
// Starts nothing.
base::Expected<std::unique_ptr<Runner>> New(Options options);

}  // namespace rarada::runner
