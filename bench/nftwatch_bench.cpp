// Cost of one ruleset snapshot with many rules.
//
//   nftwatch_bench [rules] [rounds]   (root: it makes a network namespace
//                           of its own) loads `rules` rules (default
//                           10,000) with counters, comments and a set and a
//                           map of concatenated types into a fresh network
//                           namespace with the nft command, then takes
//                           `rounds` snapshots (default 3) through the
//                           sensor's source and canonicalises each. Prints
//                           the CPU time of each (this thread's), the peak
//                           memory (VmHWM, reset before each round), and
//                           the resident memory before the first round and
//                           after each, once the snapshot is gone: as the
//                           allocator left it, and after the free pages
//                           went back as the sensor has them go.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/memory.h"
#include "bench/proc_status.h"
#include "sensor/nftwatch/canonical.h"
#include "sensor/nftwatch/linux_source.h"

namespace nw = rarada::sensor::nftwatch;
using rarada::bench::StatusKb;

bool LoadRuleset(int rules) {
  std::string text =
      "table inet bench {\n"
      " set pairs { type ipv4_addr . inet_service; flags interval; elements = { 10.0.0.1 . 80, 10.0.0.2 . 443 } }\n"
      " map marks { type ipv4_addr . ifname : mark; elements = { 10.0.0.1 . \"lo\" : 1 } }\n"
      " chain input { type filter hook input priority 0; policy accept;\n";
  for (int i = 0; i < rules; ++i) {
    text += "  tcp dport " + std::to_string(1024 + i % 60000) + " ip saddr 10." + std::to_string(i / 65536 % 256) +
            "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + " counter accept comment \"r" +
            std::to_string(i) + "\"\n";
  }
  text += " }\n}\n";
  const std::string path = "/tmp/nftwatch_bench." + std::to_string(::getpid()) + ".nft";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const int rc = std::system(("nft -f " + path).c_str());
  ::unlink(path.c_str());
  return rc == 0;
}

int main(int argc, char** argv) {
  const int rules = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  if (!LoadRuleset(rules)) {
    std::fprintf(stderr, "nft -f failed\n");
    return 1;
  }
  auto source = nw::LinuxSource::Open(rarada::base::Background());
  if (!source) {
    std::fprintf(stderr, "open: %s\n", source.error().Text().c_str());
    return 1;
  }
  std::printf("rules=%d rss_before_kb=%ld\n", rules, StatusKb("VmRSS:"));
  for (int r = 0; r < rounds; ++r) {
    rarada::bench::ResetPeak();
    const double cpu_start = rarada::bench::ThreadCpuMs();
    std::size_t objects = 0;
    double listed_ms = 0;
    std::string hash;
    {
      auto raw = (*source)->Snapshot(rarada::base::Background());
      if (!raw) {
        std::fprintf(stderr, "snapshot: %s\n", raw.error().Text().c_str());
        return 1;
      }
      listed_ms = rarada::bench::ThreadCpuMs() - cpu_start;
      auto canonical = nw::Canonicalize(*raw, false);
      if (!canonical) {
        std::fprintf(stderr, "canonicalize: %s\n", canonical.error().Text().c_str());
        return 1;
      }
      objects = raw->size();
      hash = canonical->hash;
    }
    const double cpu_done = rarada::bench::ThreadCpuMs();
    const long rss_left = StatusKb("VmRSS:");
    // What the sensor does after each snapshot.
    rarada::base::ReturnFreeMemory();
    std::printf(
        "round=%d objects=%zu cpu_ms=%.1f (listing %.1f) peak_kb=%ld rss_after_kb=%ld rss_after_return_kb=%ld "
        "hash=%s\n",
        r, objects, cpu_done - cpu_start, listed_ms, StatusKb("VmHWM:"), rss_left, StatusKb("VmRSS:"),
                hash.c_str());
  }
  return 0;
}
