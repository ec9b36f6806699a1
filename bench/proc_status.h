// What the benchmarks read of their own process: a /proc/self/status
// figure in kB, and the reset of the memory high-water mark before a step.
#pragma once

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

}  // namespace rarada::bench
