// Cost of one listener snapshot with many listening sockets.
//
//   listeningports_bench [sockets] [rounds]   (root: it makes a network
//                           namespace of its own) opens `sockets` TCP
//                           listeners (default 10,000) in a fresh network
//                           namespace, then takes `rounds` snapshots
//                           (default 5): the four socket-diagnostics dumps,
//                           the owner walk of /proc and the canonical
//                           snapshot. Prints the time and the peak memory
//                           (VmHWM, reset before each round) of each, in
//                           wall and in this thread's CPU time.
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "bench/proc_status.h"
#include "sensor/listeningports/linux_source.h"
#include "sensor/listeningports/model.h"

namespace lp = rarada::sensor::listeningports;
using rarada::bench::StatusKb;

int main(int argc, char** argv) {
  const int sockets = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  rlimit nofile{static_cast<rlim_t>(sockets + 256), static_cast<rlim_t>(sockets + 256)};
  if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  std::vector<rarada::base::UniqueFd> held;
  held.reserve(static_cast<std::size_t>(sockets));
  for (int i = 0; i < sockets; ++i) {
    rarada::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd.get(), 1) != 0) {
      std::perror("listener");
      return 1;
    }
    held.push_back(std::move(fd));
  }
  auto source = lp::LinuxSource::Open(rarada::base::Background());
  if (!source) {
    std::fprintf(stderr, "open: %s\n", source.error().Text().c_str());
    return 1;
  }
  std::printf("listeners=%d rss_before_kb=%ld\n", sockets, StatusKb("VmRSS:"));
  for (int r = 0; r < rounds; ++r) {
    rarada::bench::ResetPeak();
    const auto start = rarada::base::SteadyNow();
    const double cpu_start = rarada::bench::ThreadCpuMs();
    auto raw = (*source)->Snapshot(rarada::base::Background());
    if (!raw) {
      std::fprintf(stderr, "snapshot: %s\n", raw.error().Text().c_str());
      return 1;
    }
    const auto dumped = rarada::base::SteadyNow();
    const double cpu_dumped = rarada::bench::ThreadCpuMs();
    auto snapshot = lp::Canonicalize(*raw, 65536);
    const auto done = rarada::base::SteadyNow();
    const double cpu_done = rarada::bench::ThreadCpuMs();
    if (!snapshot) return 1;
    std::printf(
        "round=%d records=%zu distinct=%zu snapshot_ms=%.1f (cpu %.1f) canonicalize_ms=%.1f (cpu %.1f) peak_kb=%ld\n",
        r, raw->size(), snapshot->listeners.size(), std::chrono::duration<double, std::milli>(dumped - start).count(),
        cpu_dumped - cpu_start, std::chrono::duration<double, std::milli>(done - dumped).count(), cpu_done - cpu_dumped,
        StatusKb("VmHWM:"));
  }
  return 0;
}
