// One moment of the host's processor, load, memory and paging counters,
// and the source that takes it.
#pragma once

#include <cstdint>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::base {
class Context;
}

namespace rarada::addon::hostmetrics {

// Kernel clock ticks of the aggregate "cpu" row of /proc/stat.
struct CpuTimes {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
};

// The sum of the eight counters; false when it overflows 64 bits.
bool Total(const CpuTimes& cpu, std::uint64_t& sum);

struct LoadSample {
  double one = 0;
  double five = 0;
  double fifteen = 0;
  std::uint64_t runnable = 0;
  std::uint64_t tasks = 0;
};

// Bytes.
struct MemorySample {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};

// Counters since boot.
struct VmSample {
  std::uint64_t page_in = 0;
  std::uint64_t page_out = 0;
  std::uint64_t swap_in = 0;
  std::uint64_t swap_out = 0;
  std::uint64_t major_faults = 0;
};

struct Snapshot {
  base::WallTime at{};
  CpuTimes cpu;
  std::int64_t logical_cpus = 0;
  std::int64_t effective_cpus = 0;
  LoadSample load;
  MemorySample memory;
  VmSample vm;
};

class Source {
 public:
  virtual ~Source() = default;
  // `now` becomes the snapshot's time; nothing partial is ever returned.
  virtual base::Expected<hostmetrics::Snapshot> Take(const base::Context& ctx, base::WallTime now) = 0;
};

}  // namespace rarada::addon::hostmetrics
