// For tests of CPU pressure: more spinning threads than CPUs while the
// object lives, so that runnable tasks wait for a CPU and the kernel
// counts pressure whatever else the machine is doing.
#pragma once

#include <stop_token>
#include <thread>
#include <vector>

namespace rarada::testing {

class CpuLoad {
 public:
  CpuLoad() {
    for (unsigned i = 0; i <= std::jthread::hardware_concurrency(); ++i) {
      spinners_.emplace_back([](std::stop_token stop) {
        while (!stop.stop_requested()) {
        }
      });
    }
  }
  // Every spinner is told first, so none spins on while another is joined.
  ~CpuLoad() {
    for (std::jthread& t : spinners_) t.request_stop();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::vector<std::jthread> spinners_;
};

}  // namespace rarada::testing
