// For tests of CPU pressure: more spinning threads than CPUs while the
// object lives, so that runnable tasks wait for a CPU and the kernel
// counts pressure whatever else the machine is doing.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace rarada::testing {

class CpuLoad {
 public:
  CpuLoad() {
    for (unsigned i = 0; i <= std::thread::hardware_concurrency(); ++i) {
      spinners_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~CpuLoad() {
    stop_.store(true);
    for (std::thread& t : spinners_) t.join();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

}  // namespace rarada::testing
