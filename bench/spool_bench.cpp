// A backlog of events added to the spool while the zarn is away, then
// drained the way the publish loop drains it (peek at 20, remove each one
// sent). Both must cost the same per event however long the backlog is:
// compare the events/s of the two sizes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/event.h"
#include "spool/spool.h"
#include "tests/support/temp_dir.h"

namespace rarada {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDefaultCap = 64 << 20;
constexpr int kDrainBatch = 20;

// Shaped like a check result's event.
report::Event SampleEvent(int i) {
  report::Event event;
  event.message = "tcpcheck failed: check web-" + std::to_string(i) + " (connection refused)";
  event.level = 400;
  event.keys = {{"check_id", "web-" + std::to_string(i)},
                {"connect_ms", 12.345},
                {"detail", "connection refused"},
                {"agent_id", "agent-1"}};
  event.tags = {"addon:tcpcheck", "check:web-" + std::to_string(i), "status:down"};
  return event;
}

using testing::TempDir;

std::unique_ptr<spool::Spool> OpenOrDie(const TempDir& dir) {
  auto s = spool::Spool::Open(dir.path() + "/spool", kDefaultCap);
  if (!s) std::abort();
  return std::move(*s);
}

void BM_SpoolAdd(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<report::Event> events;
  for (int i = 0; i < n; ++i) events.push_back(SampleEvent(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    auto spool = OpenOrDie(*dir);
    state.ResumeTiming();
    for (const report::Event& event : events) {
      if (!spool->Add(event)) std::abort();
    }
    state.PauseTiming();
    spool.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_SpoolDrain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    auto spool = OpenOrDie(*dir);
    for (int i = 0; i < n; ++i) {
      if (!spool->Add(SampleEvent(i))) std::abort();
    }
    state.ResumeTiming();
    int drained = 0;
    for (;;) {
      auto entries = spool->Peek(kDrainBatch);
      if (!entries) std::abort();
      if (entries->empty()) break;
      for (const spool::Entry& entry : *entries) {
        benchmark::DoNotOptimize(entry.event.message.data());
        if (!spool->Remove(entry)) std::abort();
        ++drained;
      }
    }
    state.PauseTiming();
    if (drained != n) std::abort();
    spool.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SpoolAdd)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SpoolDrain)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace rarada

BENCHMARK_MAIN();
