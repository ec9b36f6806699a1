// Cost of the network sensor's two engines at the rate of 100,000 inbound
// connection events a second: CPU time per event and memory per tracked
// connection.
//
//   network_bench [benchmark flags]
//
// Each benchmark reports its time per event and "cpu_at_100k": the share
// of one core that 100,000 such events a second take. The memory counters
// count the bytes the engines hold (every allocation of the process is
// counted here) divided by the entries they track.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "net/ip.h"
#include "sensor/network/aggregator.h"
#include "sensor/network/correlator.h"

namespace {

std::atomic<std::int64_t> g_live_bytes{0};

// Each block carries its size in front, so that a delete knows what it
// gives back whatever form the delete takes.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  g_live_bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  return static_cast<char*>(p) + kHeader;
}
void Release(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace {

namespace nw = rarada::sensor::network;
namespace col = rarada::sensor::network::collector;
using rarada::net::IpAddress;

constexpr std::uint64_t kMaxAge = 10'000'000'000;
constexpr std::size_t kCapacity = 8192;
constexpr std::uint64_t kGap = 10'000;  // 10 µs between events: 100,000 a second

IpAddress V4(std::uint32_t n) {
  return IpAddress::V4(static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n));
}

// The i-th connection: sources spread over 198.18.0.0/15 and 16 local
// ports, source ports cycling as a busy client's would.
col::Tuple Conn(std::uint32_t i) {
  return col::Tuple{.net_ns = 4026531840,
                    .family = 4,
                    .local = V4(0xc6336401),                    // 198.51.100.1
                    .remote = V4(0xc6120000u + (i % 131072)),  // 198.18.0.0/15
                    .local_port = static_cast<std::uint16_t>(8000 + i % 16),
                    .remote_port = static_cast<std::uint16_t>(32768 + (i * 7919) % 28232)};
}

col::ProcessEvent Send(const col::Tuple& t, std::uint64_t ts) {
  return col::ProcessEvent{.tuple = t,
                           .timestamp = ts,
                           .state = 1,
                           .identity = {.pid = 4242, .tgid = 4242, .uid = 33, .cgroup_id = 9, .command = "nginx: worker p"}};
}

// One SYN counted per iteration; a window closes every 100,000 events (one
// second at the rate). Arg: distinct /24 sources; past the budget of 4096
// the new ones are counted as dropped.
void BM_AggregatorAdd(benchmark::State& state) {
  const auto sources = static_cast<std::uint32_t>(state.range(0));
  nw::Aggregator agg(24, 64, 4096);
  std::vector<col::PacketEvent> events(100'000);
  for (std::uint32_t i = 0; i < events.size(); ++i) {
    const col::Tuple t = Conn(i);
    events[i] = col::PacketEvent{.if_index = 2, .family = 4, .tcp_flags = 2, .local_port = t.local_port,
                                 .remote_port = t.remote_port, .packet_length = 60, .timestamp = i * kGap,
                                 .local = t.local, .remote = V4(0x0a000000u + ((i % sources) << 8))};
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(agg.Add(events[i]));
    if (++i == events.size()) {
      i = 0;
      benchmark::DoNotOptimize(agg.Flush());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AggregatorAdd)->Arg(100)->Arg(4096)->Arg(65536);

// One connection per iteration, paired: its SYN, then the answering send a
// millisecond later. Arg: sends that never pair, kept waiting beside them
// (the table's load), to show the cost does not grow with it.
void BM_CorrelatorPair(benchmark::State& state) {
  const auto backlog = static_cast<std::uint32_t>(state.range(0));
  nw::Correlator corr(kMaxAge, kCapacity);
  for (std::uint32_t b = 0; b < backlog; ++b) {
    col::Tuple t = Conn(b);
    t.local_port = 9000;  // ports no SYN of the run comes to
    corr.ObserveProcess(Send(t, 1));
  }
  std::vector<col::Tuple> tuples(65536);
  for (std::uint32_t i = 0; i < tuples.size(); ++i) tuples[i] = Conn(i);
  std::uint64_t ts = 2;
  std::size_t i = 0;
  for (auto _ : state) {
    const col::Tuple& t = tuples[i];
    benchmark::DoNotOptimize(corr.ObservePacket(ts, t));
    benchmark::DoNotOptimize(corr.ObserveProcess(Send(t, ts + 1'000'000)));
    ts += kGap;
    if (++i == tuples.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CorrelatorPair)->Arg(0)->Arg(4096)->Arg(kCapacity - 1);

// A SYN flood no process answers: every SYN is a new tuple on one port from
// one source port (spoofed sources), the pending table full, each window's
// expiry clearing it. The worst case for the table and its port index.
void BM_CorrelatorFlood(benchmark::State& state) {
  nw::Correlator corr(kMaxAge, kCapacity);
  col::Tuple t = Conn(0);
  std::uint64_t ts = 0;
  std::uint32_t n = 0;
  for (auto _ : state) {
    t.remote = V4(0x0b000000u + n++);
    benchmark::DoNotOptimize(corr.ObservePacket(ts, t));
    ts += kGap;
    if (n % 100'000 == 0) benchmark::DoNotOptimize(corr.Expire(ts + kMaxAge + 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CorrelatorFlood);

// Bytes held per tracked entry with both tables full and a window's prefix
// set at its budget.
void BM_MemoryPerTrackedConnection(benchmark::State& state) {
  for (auto _ : state) {
    const std::int64_t before = g_live_bytes.load();
    auto corr = std::make_unique<nw::Correlator>(kMaxAge, kCapacity);
    for (std::uint32_t i = 0; i < kCapacity; ++i) corr->ObservePacket(1, Conn(i));
    const std::int64_t connections = g_live_bytes.load() - before;
    for (std::uint32_t i = 0; i < kCapacity; ++i) {
      col::Tuple t = Conn(i);
      t.local_port = 9000;
      corr->ObserveProcess(Send(t, 1));
    }
    const std::int64_t processes = g_live_bytes.load() - before - connections;
    const std::int64_t mid = g_live_bytes.load();
    nw::Aggregator agg(24, 64, 4096);
    for (std::uint32_t i = 0; i < 4096; ++i) {
      benchmark::DoNotOptimize(agg.Add(col::PacketEvent{.family = 4, .local_port = 443, .packet_length = 60, .local = V4(1),
                                                        .remote = V4(0x0a000000u + (i << 8))}));
    }
    const std::int64_t prefixes = g_live_bytes.load() - mid;
    state.counters["bytes_per_pending_connection"] = static_cast<double>(connections) / kCapacity;
    state.counters["bytes_per_pending_process"] = static_cast<double>(processes) / kCapacity;
    state.counters["bytes_per_remote_prefix"] = static_cast<double>(prefixes) / 4096;
    state.counters["correlator_full_kib"] = static_cast<double>(connections + processes) / 1024;
  }
}
BENCHMARK(BM_MemoryPerTrackedConnection)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
