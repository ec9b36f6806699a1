#include "runner/runner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "guard/guard.h"
#include "base/memory.h"
#include "base/task_group.h"
#include "base/text.h"
#include "runner/check_task.h"
#include "runner/heartbeat.h"
#include "runner/publisher.h"
#include "runner/sensor_emitter.h"
#include "runner/supervisor.h"

namespace rarada::runner {

// The first failure of a sensor while the agent runs.
class Runner::SensorErrors {
 public:
  void Put(base::Error err) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(err);
  }
  std::optional<base::Error> First() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::optional<base::Error> first_;
};

namespace {

base::Logger DefaultLogger() {
  return base::Logger(std::make_shared<base::TextLogHandler>(STDERR_FILENO, base::LogLevel::kInfo));
}

std::size_t Slots(std::int64_t max_concurrent) {
  return max_concurrent > 0 ? static_cast<std::size_t>(max_concurrent) : 1;
}

}  // namespace

base::Expected<std::unique_ptr<Runner>> New(Options options) {
  const config::Config& cfg = options.config;
  if (!options.sender) return base::Fail("runner: sender is required");
  if (!options.registry) return base::Fail("runner: registry is required");
  if (cfg.checks.empty() && cfg.sensors.empty() && !options.assignments) {
    return base::Fail("runner: no checks or sensors configured");
  }
  if (!cfg.sensors.empty() && !options.sensors) return base::Fail("runner: sensor registry is required");
  return std::unique_ptr<Runner>(new Runner(std::move(options)));
}

Runner::Runner(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::SystemClock()),
      log_(options_.log ? *options_.log : DefaultLogger()),
      runnable_addons_(RunnableAddons(options_.registry, cfg_.agent.enable_rarada)),
      drain_interval_(options_.drain_interval > base::Duration::zero() ? options_.drain_interval
                                                                       : kDefaultDrainInterval),
      min_send_gap_(MinSendGap(cfg_.agent.zarn.max_rps)),
      scheduler_(Slots(cfg_.agent.max_concurrent), clock_, stats_) {
  std::shared_ptr<net::Network> guard = options_.guard;
  if (!guard) guard = guard::New();
  env_ = std::make_unique<CheckEnv>(CheckEnv{clock_, log_, stats_, scheduler_, busy_, *options_.registry,
                                             options_.state_dir, std::move(guard), results_});
  supervisor_ = std::make_unique<Supervisor>(*env_);
}

Runner::~Runner() {
  supervisor_.reset();  // cancels and waits for any task still there
  scheduler_.Stop();
}

void Runner::Apply(const std::vector<config::Check>& checks) { supervisor_->Apply(checks); }

void Runner::Reruns(const std::vector<std::string>& ids) { supervisor_->Reruns(ids); }

bool Runner::WaitIdle(base::Duration timeout) { return busy_.WaitIdle(timeout); }

std::size_t Runner::WorkerThreads() { return scheduler_.Threads(); }

base::Expected<void> Runner::Run(const base::Context& parent) {
  if (ran_.exchange(true)) return base::Fail("runner: run more than once");
  const base::MonoTime started_at = clock_.MonoNow();
  auto [run_ctx, cancel] = base::WithCancel(parent);
  supervisor_->Begin(run_ctx, cfg_.checks);
  // The configuration's parse and the spawn of every check are over: what
  // they freed goes back to the kernel rather than wait for the first burst
  // of results, which checks with long intervals may not bring for hours.
  base::ReturnFreeMemory();

  SensorErrors errors;
  base::TaskGroup sensor_tasks;
  // Every way out stops spawning and joins whatever was started.
  auto refuse = [&](base::Error err) -> base::Expected<void> {
    cancel();
    supervisor_->StopSpawning();
    supervisor_->WaitTasks();
    sensor_tasks.Wait();
    scheduler_.Stop();
    return base::Fail(std::move(err));
  };
  if (base::Expected<void> started = StartSensors(run_ctx, cancel, sensor_tasks, errors); !started) {
    return refuse(started.error());
  }

  base::Chan<char> stop;
  Heartbeats heartbeats(cfg_, stats_, clock_, options_.spool, options_.assignments, options_.version, started_at);
  Publisher publisher(PublishEnv{scheduler_, log_, stats_, busy_, cfg_, options_.sender, options_.spool,
                                 options_.fleet, options_.agent_beat, runnable_addons_, results_, observations_,
                                 drain_interval_, min_send_gap_},
                      heartbeats);
  // Every check task holds its own settings by now: the runner's copy goes.
  std::vector<config::Check>().swap(options_.config.checks);

  // This thread publishes; the stop waits for the checks and sensors on a
  // thread of its own, made only once the run's context ends (the agent's
  // signal, or a sensor that stopped), while the last events still come in
  // here. Its end lets the publish task go on to the stop flush.
  std::jthread stopper;
  base::AfterFuncHandle on_end = run_ctx.AfterFunc([&] {
    stopper = std::jthread([&] {
      supervisor_->StopSpawning();
      supervisor_->WaitTasks();
      sensor_tasks.Wait();
      stop.Close();
    });
  });
  publisher.Run(run_ctx, stop);
  (void)on_end.Stop();  // waits for the hook if it is still making the thread
  stopper.join();
  scheduler_.Stop();
  cancel();
  if (std::optional<base::Error> err = errors.First()) return base::Fail(*err);
  return {};
}

base::Expected<void> Runner::StartSensors(const base::Context& run_ctx, const base::CancelFunc& cancel,
                                          base::TaskGroup& tasks, SensorErrors& errors) {
  for (const config::Sensor& configured : cfg_.sensors) {
    const std::string& name = configured.sensor;
    std::shared_ptr<sensor::Sensor> sensor = options_.sensors ? options_.sensors->Lookup(name) : nullptr;
    if (!sensor) return base::Fail(fmt::format("runner: unknown sensor {}", base::Quote(name)));
    std::string state_dir;
    if (!options_.state_dir.empty() && sensor->Describe().stateful) {
      state_dir = (std::filesystem::path(options_.state_dir) / name / configured.id).string();
    }
    if (const sensor::Configurer* configurer = sensor::ConfigurerOf(*sensor)) {
      // The registered object is only a factory; its configured copy runs.
      base::Expected<std::shared_ptr<sensor::Sensor>> made =
          configurer->Configure(sensor::Config{configured.id, configured.with, state_dir});
      if (!made) {
        return base::Fail(base::Errorf("runner: configure sensor {} ({}): {}", configured.id, name, made.error()));
      }
      sensor = std::move(*made);
    }
    tasks.Go([this, run_ctx, cancel, sensor, name, id = configured.id, &errors] {
      RunSensor(run_ctx, cancel, sensor, name, id, errors);
    });
  }
  return {};
}

void Runner::RunSensor(const base::Context& run_ctx, const base::CancelFunc& cancel,
                       std::shared_ptr<sensor::Sensor> sensor, std::string name, std::string id,
                       SensorErrors& errors) {
  SensorEmitter emitter(name, id, observations_, &stats_, busy_);
  base::Expected<void> ran = sensor->Run(run_ctx, emitter);
  if (run_ctx.Done()) return;  // stopping: whatever it returned is no failure
  stats_.sensor_failures.fetch_add(1, std::memory_order_relaxed);
  base::Error cause = ran ? base::Error::New("stopped unexpectedly") : ran.error();
  errors.Put(base::Errorf("sensor {} ({}): {}", id, name, cause));
  cancel();
}

}  // namespace rarada::runner
