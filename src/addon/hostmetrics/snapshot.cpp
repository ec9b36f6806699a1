#include "addon/hostmetrics/snapshot.h"

namespace rarada::addon::hostmetrics {

bool Total(const CpuTimes& cpu, std::uint64_t& sum) {
  sum = 0;
  for (std::uint64_t v : {cpu.user, cpu.nice, cpu.system, cpu.idle, cpu.iowait, cpu.irq, cpu.softirq, cpu.steal}) {
    if (__builtin_add_overflow(sum, v, &sum)) return false;
  }
  return true;
}

}  // namespace rarada::addon::hostmetrics
