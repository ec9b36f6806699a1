// Load figures of the runner.
//
//   runner_bench scale [seconds]   10,000 checks of a trivial addon at a 60 s
//                                  interval on the real clock: threads,
//                                  resident memory and CPU share over real
//                                  time, and how the first runs spread.
//   runner_bench publish [count]   events per second through the publish
//                                  task to a sender that accepts at once:
//                                  sensor observations on the real clock,
//                                  and 10,000 check events that fall due at
//                                  one fake instant.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "addon/addon.h"
#include "addon/registry.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "config/config.h"
#include "runner/runner.h"
#include "sensor/sensor.h"

namespace {

using namespace std::chrono_literals;
using rarada::base::Context;
using rarada::base::Expected;
namespace addon = rarada::addon;
namespace config = rarada::config;
namespace report = rarada::report;
namespace runner = rarada::runner;
namespace sensor = rarada::sensor;

constexpr int kChecks = 10000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// "Threads:" and "VmRSS:" (kB) of /proc/self/status.
std::pair<long, long> ThreadsAndRssKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long threads = 0;
  long rss = 0;
  while (status >> key) {
    if (key == "Threads:") status >> threads;
    if (key == "VmRSS:") status >> rss;
  }
  return {threads, rss};
}

class AcceptingSender : public runner::Sender {
 public:
  Expected<report::Ack> Send(const Context&, const report::Event&) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    return report::Ack{};
  }
  std::atomic<long> sent{0};
};

// Up at once; notes when each check first ran.
class TrivialAddon : public addon::AddonOf<rarada::base::ValueMap> {
 public:
  explicit TrivialAddon(rarada::base::Clock& clock) : clock_(clock), start_(clock.MonoNow()) {
    for (auto& f : first_) f.store(-1);
  }
  Expected<rarada::base::ValueMap> Read(const addon::Target& target) const override { return target.params; }
  Expected<addon::Result> Check(const Context&, const addon::Target& target, const rarada::base::ValueMap&) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    int n = std::atoi(target.check_id.c_str() + 1);
    long long expected = -1;
    first_[n].compare_exchange_strong(expected, (clock_.MonoNow() - start_).count());
    addon::Result r;
    r.status = addon::Status::kUp;
    r.metrics = {{"rtt_ms", 1.25}};
    return r;
  }
  addon::Descriptor Describe() const override { return {}; }
  std::string Name() const override { return "trivial"; }
  std::vector<double> FirstRunSeconds() const {
    std::vector<double> out;
    for (const auto& f : first_) {
      if (f.load() >= 0) out.push_back(static_cast<double>(f.load()) / 1e9);
    }
    return out;
  }
  std::atomic<long> calls{0};

 private:
  rarada::base::Clock& clock_;
  rarada::base::MonoTime start_;
  std::array<std::atomic<long long>, kChecks> first_;
};

config::Config ManyChecks(const std::string& report_mode) {
  config::Config cfg;
  cfg.agent.id = "bench";
  cfg.agent.max_concurrent = 8;
  cfg.agent.heartbeat = 5min;
  cfg.agent.zarn.token_env = "QUORLANE_INGEST_TOKEN";
  for (int i = 0; i < kChecks; ++i) {
    config::Check c;
    c.id = "c" + std::to_string(i);
    c.addon = "trivial";
    c.interval = 60s;
    c.timeout = 5s;
    c.report = report_mode;
    cfg.checks.push_back(std::move(c));
  }
  return cfg;
}

int Scale(int seconds) {
  rarada::base::Clock& clock = rarada::base::SystemClock();
  addon::Registry registry;
  auto trivial = std::make_shared<TrivialAddon>(clock);
  (void)registry.Register(trivial);
  auto sender = std::make_shared<AcceptingSender>();
  runner::Options o;
  o.config = ManyChecks("on_change");
  o.registry = &registry;
  o.sender = sender;
  o.log = rarada::base::Logger();
  auto [before_threads, before_rss] = ThreadsAndRssKb();
  auto made = runner::New(std::move(o));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<runner::Runner> r = std::move(*made);
  auto [ctx, cancel] = rarada::base::WithCancel(rarada::base::Background());
  auto t0 = rarada::base::SteadyNow();
  std::jthread run([&r, ctx = ctx] { (void)r->Run(ctx); });

  std::printf("scale: %d checks, interval 60s, max_concurrent 8, real clock, %d s\n", kChecks, seconds);
  std::printf("before the runner: threads %ld, rss %.1f MB\n", before_threads, before_rss / 1024.0);
  std::this_thread::sleep_for(10s);  // past the first runs' spread
  long max_threads = 0;
  long max_rss = 0;
  double cpu0 = CpuSeconds();
  auto w0 = rarada::base::SteadyNow();
  long calls0 = trivial->calls.load();
  for (int t = 10; t < seconds; t += 10) {
    double cpu_a = CpuSeconds();
    auto wall_a = rarada::base::SteadyNow();
    std::this_thread::sleep_for(10s);
    double cpu = (CpuSeconds() - cpu_a) / Seconds(rarada::base::SteadyNow() - wall_a);
    auto [threads, rss] = ThreadsAndRssKb();
    max_threads = std::max(max_threads, threads);
    max_rss = std::max(max_rss, rss);
    std::printf("t=%3ds threads %ld rss %.1f MB cpu %.2f%% of a core runs %ld\n", t + 10, threads, rss / 1024.0,
                cpu * 100, trivial->calls.load());
    std::fflush(stdout);
  }
  double window = Seconds(rarada::base::SteadyNow() - w0);
  double cpu_share = (CpuSeconds() - cpu0) / window;
  long runs = trivial->calls.load() - calls0;
  std::size_t workers = r->WorkerThreads();
  cancel();
  run.join();
  std::vector<double> first = trivial->FirstRunSeconds();
  std::sort(first.begin(), first.end());
  std::array<int, 10> spread{};
  for (double f : first) spread[std::min<std::size_t>(9, static_cast<std::size_t>(f / 0.5))]++;
  std::printf("steady state over %.0f s: max threads %ld (workers %zu), max rss %.1f MB, cpu %.2f%% of a core, "
              "%.1f runs/s\n",
              window, max_threads, workers, max_rss / 1024.0, cpu_share * 100, runs / window);
  std::printf("first runs: %zu checks, earliest %.3f s, latest %.3f s after start; per half second:", first.size(),
              first.empty() ? 0 : first.front(), first.empty() ? 0 : first.back());
  for (int n : spread) std::printf(" %d", n);
  std::printf("\nevents sent: %ld, total run time %.0f s\n", sender->sent.load(),
              Seconds(rarada::base::SteadyNow() - t0));
  return 0;
}

// Emits `count` observations as fast as the queue takes them.
class FloodSensor : public sensor::Sensor {
 public:
  explicit FloodSensor(long count) : count_(count) {}
  sensor::Descriptor Describe() const override { return {}; }
  std::string Name() const override { return "flood"; }
  Expected<void> Run(const Context& ctx, sensor::Emitter& emitter) override {
    for (long i = 0; i < count_ && !ctx.Done(); ++i) {
      sensor::Observation o{"bench-kind", sensor::Status::kUp, "observation", {{"n", static_cast<std::int64_t>(i)}}};
      (void)emitter.Emit(ctx, std::move(o));
    }
    ctx.Wait();
    return {};
  }
  Expected<void> Validate(const sensor::Config&) const override { return {}; }

 private:
  long count_;
};

int Publish(long count) {
  {
    addon::Registry registry;
    sensor::Registry sensors;
    (void)sensors.Register(std::make_shared<FloodSensor>(count));
    auto sender = std::make_shared<AcceptingSender>();
    runner::Options o;
    o.config.agent.id = "bench";
    o.config.sensors = {config::Sensor{"f1", "flood", {}}};
    o.registry = &registry;
    o.sensors = &sensors;
    o.sender = sender;
    o.log = rarada::base::Logger();
    auto r = std::move(*runner::New(std::move(o)));
    auto [ctx, cancel] = rarada::base::WithCancel(rarada::base::Background());
    auto t0 = rarada::base::SteadyNow();
    std::jthread run([&r, ctx = ctx] { (void)r->Run(ctx); });
    while (sender->sent.load() < count) std::this_thread::sleep_for(1ms);
    double elapsed = Seconds(rarada::base::SteadyNow() - t0);
    cancel();
    run.join();
    std::printf("publish: %ld sensor observations in %.3f s: %.0f events/s (real clock)\n", count, elapsed,
                count / elapsed);
  }
  {
    rarada::base::FakeClock clock;
    addon::Registry registry;
    auto trivial = std::make_shared<TrivialAddon>(clock);
    (void)registry.Register(trivial);
    auto sender = std::make_shared<AcceptingSender>();
    runner::Options o;
    o.config = ManyChecks("always");
    o.registry = &registry;
    o.sender = sender;
    o.clock = &clock;
    o.log = rarada::base::Logger();
    auto r = std::move(*runner::New(std::move(o)));
    auto [ctx, cancel] = rarada::base::WithCancel(rarada::base::Background());
    std::jthread run([&r, ctx = ctx] { (void)r->Run(ctx); });
    (void)clock.BlockUntilTimers(kChecks + 2);
    auto t0 = rarada::base::SteadyNow();
    clock.Advance(5s);  // every first run falls due at once
    while (sender->sent.load() < kChecks) std::this_thread::sleep_for(1ms);
    double elapsed = Seconds(rarada::base::SteadyNow() - t0);
    cancel();
    run.join();
    std::printf("publish: %d check events (run, policy, hand-off, send, disposition) in %.3f s: %.0f events/s "
                "(fake clock, all due at once)\n",
                kChecks, elapsed, kChecks / elapsed);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "publish";
  if (mode == "scale") return Scale(argc > 2 ? std::atoi(argv[2]) : 180);
  if (mode == "publish") return Publish(argc > 2 ? std::atol(argv[2]) : 200000);
  std::fprintf(stderr, "usage: runner_bench scale [seconds] | publish [count]\n");
  return 2;
}
