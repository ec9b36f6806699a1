// Usage: readers_fuzz <target|all> [seconds per target (default 60)]
//        [random seed (default 1)] [directory for findings (default .)]
// Prints one line per target: its name, executions and findings.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/fuzz/driver.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: readers_fuzz <target|all> [seconds] [seed] [dir]\ntargets:");
    for (const auto& target : rarada::fuzz::Targets()) std::fprintf(stderr, " %s", target.name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const std::string which = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const std::string dir = argc > 4 ? argv[4] : ".";
  std::uint64_t findings = 0;
  bool ran = false;
  for (const auto& target : rarada::fuzz::Targets()) {
    if (which != "all" && which != target.name) continue;
    ran = true;
    const rarada::fuzz::Outcome outcome = rarada::fuzz::Run(target, seconds, seed, dir);
    std::printf("%-14s %12llu executions %6llu findings\n", target.name.c_str(),
                static_cast<unsigned long long>(outcome.executions), static_cast<unsigned long long>(outcome.findings));
    std::fflush(stdout);
    findings += outcome.findings;
  }
  if (!ran) {
    std::fprintf(stderr, "readers_fuzz: unknown target %s\n", which.c_str());
    return 2;
  }
  return findings == 0 ? 0 : 1;
}
