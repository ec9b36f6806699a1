// What the benchmarks read of their own process: a /proc/self/status
// figure in kB, the reset of the memory high-water mark before a step, and
// the thread's CPU time.
#pragma once

#include <time.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace rarada::bench {

// "VmRSS:", "VmHWM:", ...; -1 when absent.
inline long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string_view(key).size(), nullptr, 10);
  }
  return -1;
}

inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU time of the calling thread in milliseconds, which a loaded machine
// does not stretch.
inline double ThreadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace rarada::bench
