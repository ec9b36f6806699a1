// The host checks' cost. logwatch: a log growing in bursts to 100 MiB,
// each burst scanned by the next run (bytes/s, and the process's CPU per
// MiB scanned as "cpu_ms_per_MiB"; the window read and RE2 should be most
// of it).
// hostmetrics: one run against the real /proc with a baseline on disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "addon/hostmetrics/hostmetrics.h"
#include "addon/logwatch/logwatch.h"
#include "base/context.h"
#include "tests/support/temp_dir.h"

namespace rarada {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Lines shaped like an application log, one in `every` an error.
std::string Burst(std::size_t bytes, int every) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format("2026-12-16T03:04:05.{:06d}Z host app[{}]: {} request id={} path=/api/v1/items/{} took {}ms\n",
                       i % 1000000, 1000 + i % 50, i % every == 0 ? "ERROR" : "INFO", i * 7919, i % 1000, i % 250);
  }
  return out;
}

constexpr std::size_t kTotal = 100 << 20;

// The whole process, so the opener task's share is counted too.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_LogWatchBursts(benchmark::State& state) {
  const auto burst_bytes = static_cast<std::size_t>(state.range(0));
  TempDir dir;
  const std::string log = dir.path() + "/app.log";
  const std::string states = dir.path() + "/state";
  fs::create_directory(states);
  std::ofstream(log).close();
  const std::string burst = Burst(burst_bytes, 10);
  addon::logwatch::Addon addon;
  addon::Target target;
  target.check_id = "bench";
  target.state_dir = states;
  target.params = {{"path", log}, {"pattern", "ERROR|FATAL|panic: .* timeout"}};
  auto prepared = addon.Prepare(target);
  if (!prepared || !(*prepared)->Check(base::Background(), target)) {
    state.SkipWithError("first run failed");
    return;
  }
  std::int64_t scanned = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(log, std::ios::app | std::ios::binary) << burst;
    state.ResumeTiming();
    const double cpu_before = ProcessCpuSeconds();
    auto r = (*prepared)->Check(base::Background(), target);
    cpu_seconds += ProcessCpuSeconds() - cpu_before;
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    scanned += static_cast<std::int64_t>(r->metrics["bytes_scanned"]);
    benchmark::DoNotOptimize(r->metrics);
  }
  state.SetBytesProcessed(scanned);
  if (scanned > 0) state.counters["cpu_ms_per_MiB"] = cpu_seconds * 1000 / (static_cast<double>(scanned) / (1 << 20));
}
// 1 MiB and 4 MiB (the default max_bytes) bursts, 100 MiB in all.
BENCHMARK(BM_LogWatchBursts)->Arg(1 << 20)->Iterations(kTotal >> 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogWatchBursts)->Arg(4 << 20)->Iterations(kTotal >> 22)->Unit(benchmark::kMillisecond);

void BM_HostMetricsRun(benchmark::State& state) {
  TempDir dir;
  addon::hostmetrics::Addon addon;
  addon::Target target;
  target.check_id = "bench";
  target.state_dir = dir.path();
  auto prepared = addon.Prepare(target);
  if (!prepared) {
    state.SkipWithError(prepared.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = (*prepared)->Check(base::Background(), target);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->metrics);
  }
}
BENCHMARK(BM_HostMetricsRun)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rarada

BENCHMARK_MAIN();
