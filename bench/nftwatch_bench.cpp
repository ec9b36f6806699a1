// Cost of the ruleset sensor: one snapshot of many rules, the peak memory
// of a snapshot per set element, and the CPU the running sensor spends
// per second of commits.
//
// Root: each run makes a network namespace of its own and loads rules into
// it with the nft command.
//
//   nftwatch_bench rules [n] [rounds]  `n` rules (default 10,000) with
//         counters, comments and a set and a map of concatenated types;
//         `rounds` snapshots (default 3) through the sensor's source into
//         the canonical form. Prints each one's CPU time (this thread's),
//         peak memory (VmHWM, reset before each round) and the resident
//         memory before and after, once the free pages went back as the
//         sensor has them go.
//   nftwatch_bench elements [n] [anonymous]  one set of `n` addresses
//         (default 100,000), named, or with "anonymous" in a rule of its
//         own; one snapshot. Prints its CPU time and its peak memory above
//         the resident memory before it, per element.
//   nftwatch_bench churn [rules] [seconds] [interval_ms]  the sensor
//         itself (default settings) over `rules` rules (default 10,000)
//         while one element is added every `interval_ms` (default 250)
//         for `seconds` (default 15). Prints the process's CPU time per
//         second of churn, the reports it made during it, and the delay
//         from the last commit to the report of the final ruleset.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/memory.h"
#include "bench/proc_status.h"
#include "sensor/nftwatch/canonical.h"
#include "sensor/nftwatch/linux_source.h"
#include "sensor/nftwatch/watcher.h"

namespace nw = rarada::sensor::nftwatch;
namespace base = rarada::base;
using rarada::bench::StatusKb;

namespace {

bool NftFile(const std::string& text) {
  const std::string path = "/tmp/nftwatch_bench." + std::to_string(::getpid()) + ".nft";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const int rc = std::system(("nft -f " + path).c_str());
  ::unlink(path.c_str());
  return rc == 0;
}

std::string Address(long i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

bool LoadRules(int rules) {
  std::string text =
      "table inet bench {\n"
      " set pairs { type ipv4_addr . inet_service; flags interval; elements = { 10.0.0.1 . 80, 10.0.0.2 . 443 } }\n"
      " map marks { type ipv4_addr . ifname : mark; elements = { 10.0.0.1 . \"lo\" : 1 } }\n"
      " set banned { type ipv4_addr; }\n"
      " chain input { type filter hook input priority 0; policy accept;\n";
  for (int i = 0; i < rules; ++i) {
    text += "  tcp dport " + std::to_string(1024 + i % 60000) + " ip saddr " + Address(i) + " counter accept comment \"r" +
            std::to_string(i) + "\"\n";
  }
  text += " }\n}\n";
  return NftFile(text);
}

bool LoadElements(long n, bool anonymous) {
  std::string list;
  list.reserve(static_cast<std::size_t>(n) * 14);
  for (long i = 0; i < n; ++i) {
    if (i > 0) list += i % 1000 == 0 ? ",\n" : ",";
    list += Address(i + (i / 250) * 6);  // every address a plain host address
  }
  if (anonymous) return NftFile("table inet bench { chain c { ip saddr { " + list + " } drop; }; }\n");
  return NftFile("table inet bench { set blocked { type ipv4_addr; elements = { " + list + " } }; }\n");
}

double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double ThreadSystemMs() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_stime.tv_sec) * 1e3 + static_cast<double>(u.ru_stime.tv_usec) / 1e3;
}

// One snapshot into the canonical form; its CPU time in ms, and how much
// of it the kernel spent answering.
bool Snapshot(nw::LinuxSource& source, nw::CanonicalRuleset& out, double& cpu_ms, double* kernel_ms = nullptr) {
  const double start = rarada::bench::ThreadCpuMs();
  const double system_start = ThreadSystemMs();
  nw::CanonicalBuilder builder(false);
  if (auto listed = source.Snapshot(base::Background(), builder, false); !listed) {
    std::fprintf(stderr, "snapshot: %s\n", listed.error().Text().c_str());
    return false;
  }
  out = builder.Finish();
  cpu_ms = rarada::bench::ThreadCpuMs() - start;
  if (kernel_ms != nullptr) *kernel_ms = ThreadSystemMs() - system_start;
  return true;
}

int Rules(int rules, int rounds) {
  if (!LoadRules(rules)) return 1;
  auto source = nw::LinuxSource::Open(base::Background());
  if (!source) return std::fprintf(stderr, "open: %s\n", source.error().Text().c_str()), 1;
  std::printf("rules=%d rss_before_kb=%ld\n", rules, StatusKb("VmRSS:"));
  for (int r = 0; r < rounds; ++r) {
    rarada::bench::ResetPeak();
    nw::CanonicalRuleset canonical;
    double cpu_ms = 0;
    if (!Snapshot(**source, canonical, cpu_ms)) return 1;
    const long rss_left = StatusKb("VmRSS:");
    base::ReturnFreeMemory();
    std::printf("round=%d rules=%lld cpu_ms=%.1f peak_kb=%ld rss_after_kb=%ld rss_after_return_kb=%ld hash=%s\n", r,
                static_cast<long long>(canonical.counts.rules), cpu_ms, StatusKb("VmHWM:"), rss_left,
                StatusKb("VmRSS:"), canonical.hash.c_str());
  }
  return 0;
}

int Elements(long n, bool anonymous) {
  if (!LoadElements(n, anonymous)) return 1;
  auto source = nw::LinuxSource::Open(base::Background());
  if (!source) return std::fprintf(stderr, "open: %s\n", source.error().Text().c_str()), 1;
  base::ReturnFreeMemory();
  const long before = StatusKb("VmRSS:");
  rarada::bench::ResetPeak();
  nw::CanonicalRuleset canonical;
  double cpu_ms = 0;
  double kernel_ms = 0;
  if (!Snapshot(**source, canonical, cpu_ms, &kernel_ms)) return 1;
  const long peak = StatusKb("VmHWM:");
  std::printf("elements=%ld set=%s counted=%lld cpu_ms=%.1f (kernel %.1f) rss_before_kb=%ld peak_kb=%ld peak_bytes_per_element=%.1f\n",
              n, anonymous ? "anonymous" : "named", static_cast<long long>(canonical.counts.elements), cpu_ms, kernel_ms,
              before,
              peak, static_cast<double>(peak - before) * 1024.0 / static_cast<double>(n));
  return 0;
}

// The reports of the running sensor, with the time each came.
class Reports final : public rarada::sensor::Emitter {
 public:
  base::Expected<void> Emit(const base::Context&, rarada::sensor::Observation o) override {
    std::lock_guard lock(mu_);
    seen_.push_back({std::chrono::steady_clock::now(), o.kind, o.keys.contains("new_hash") ? o.keys["new_hash"].AsString() : ""});
    return {};
  }
  struct Report {
    std::chrono::steady_clock::time_point at;
    std::string kind;
    std::string hash;
  };
  std::vector<Report> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Report> seen_;
};

int Churn(int rules, int seconds, int interval_ms) {
  if (!LoadRules(rules)) return 1;
  const std::string state = "/tmp/nftwatch_bench_state." + std::to_string(::getpid());
  auto configured = nw::NewDefault()->Configure(rarada::sensor::Config{"bench", {}, state});
  if (!configured) return std::fprintf(stderr, "configure: %s\n", configured.error().Text().c_str()), 1;
  Reports reports;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread sensor([&, ctx = ctx] { (void)(*configured)->Run(ctx, reports); });
  while (reports.Seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const double cpu_start = ProcessCpuMs();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto last_commit = start;
  long commits = 0;
  for (auto next = start; next < end; next += std::chrono::milliseconds(interval_ms)) {
    std::this_thread::sleep_until(next);
    if (std::system(("nft add element inet bench banned { " + Address(commits) + " }").c_str()) != 0) return 1;
    last_commit = std::chrono::steady_clock::now();
    ++commits;
  }
  const double churn_s = std::chrono::duration<double>(last_commit - start).count();
  const double cpu_churn = ProcessCpuMs() - cpu_start;
  // The final ruleset's hash, as one snapshot gives it.
  auto source = nw::LinuxSource::Open(base::Background());
  if (!source) return 1;
  nw::CanonicalRuleset final_ruleset;
  double unused = 0;
  if (!Snapshot(**source, final_ruleset, unused)) return 1;
  const double cpu_before_wait = ProcessCpuMs() - unused;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  double delay_s = -1;
  while (std::chrono::steady_clock::now() < deadline && delay_s < 0) {
    for (const Reports::Report& r : reports.Seen()) {
      if (r.hash == final_ruleset.hash) delay_s = std::chrono::duration<double>(r.at - last_commit).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  sensor.join();
  std::size_t during = 0, health = 0;
  for (const Reports::Report& r : reports.Seen()) {
    if (r.at > start && r.at <= last_commit) ++during;
    if (r.kind == "sensor-health") ++health;
  }
  std::filesystem::remove_all(state);
  std::printf(
      "rules=%d commits=%ld interval_ms=%d churn_s=%.2f cpu_ms=%.0f cpu_per_churn_s=%.3f reports_during=%zu "
      "health=%zu final_report_delay_s=%.2f (settle 250ms) cpu_after_ms=%.0f\n",
      rules, commits, interval_ms, churn_s, cpu_churn, cpu_churn / 1e3 / churn_s, during, health, delay_s,
      ProcessCpuMs() - cpu_before_wait);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "rules";
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  if (mode == "rules") return Rules(argc > 2 ? std::atoi(argv[2]) : 10000, argc > 3 ? std::atoi(argv[3]) : 3);
  if (mode == "elements") {
    return Elements(argc > 2 ? std::atol(argv[2]) : 100000, argc > 3 && std::string_view(argv[3]) == "anonymous");
  }
  if (mode == "churn") {
    return Churn(argc > 2 ? std::atoi(argv[2]) : 10000, argc > 3 ? std::atoi(argv[3]) : 15,
                 argc > 4 ? std::atoi(argv[4]) : 250);
  }
  std::fprintf(stderr, "usage: nftwatch_bench rules|elements|churn ...\n");
  return 2;
}
