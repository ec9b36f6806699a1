#include "base/clock.h"
#include "bench/fuzz/driver.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

namespace rarada::fuzz {

namespace {

// The input being run, for the death callback; the fuzzer runs one input
// at a time on one thread.
const std::string* g_current = nullptr;
std::string g_crash_path;

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void OnDeath() {
  if (g_current != nullptr) WriteFile(g_crash_path, *g_current);
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t Below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string Mutate(std::string s, const std::vector<std::string>& pool, const std::vector<std::string>& tokens,
                     std::size_t max_input) {
    const int edits = 1 + static_cast<int>(Below(6));
    for (int e = 0; e < edits; ++e) {
      switch (Below(8)) {
        case 0:
          if (!tokens.empty()) s.insert(Below(s.size() + 1), tokens[Below(tokens.size())]);
          break;
        case 1:
          if (!s.empty()) {
            const std::size_t at = Below(s.size());
            s.erase(at, 1 + Below(std::min<std::size_t>(16, s.size() - at)));
          }
          break;
        case 2:
          if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
          break;
        case 3:
          if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
          break;
        case 4: {
          const std::string& other = pool[Below(pool.size())];
          s = s.substr(0, Below(s.size() + 1)) + other.substr(Below(other.size() + 1));
          break;
        }
        case 5:
          // A stretch repeated: deep nesting, long runs, big numbers.
          if (!s.empty() && s.size() < max_input / 2) {
            const std::size_t at = Below(s.size());
            const std::size_t len = 1 + Below(std::min<std::size_t>(32, s.size() - at));
            const std::string piece = s.substr(at, len);
            const std::size_t times = 1 + Below(64);
            std::string run;
            for (std::size_t i = 0; i < times; ++i) run += piece;
            s.insert(at, run);
          }
          break;
        case 6:
          s.insert(Below(s.size() + 1), 1, "0123456789-+.eE\"'\\{}[]:,\n \t"[Below(27)]);
          break;
        default:
          if (s.size() > 1) std::swap(s[Below(s.size())], s[Below(s.size())]);
      }
    }
    if (s.size() > max_input) s.resize(max_input);
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

Outcome Run(const Target& target, double seconds, std::uint64_t seed, const std::string& dir) {
  Mutator mutator(seed);
  // Inputs that ran without a finding join the pool, so edits pile up.
  std::vector<std::string> pool = target.seeds;
  if (pool.empty()) pool.push_back("");
  constexpr std::size_t kPool = 4096;
  g_crash_path = dir + "/" + target.name + "-crash";
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(OnDeath);
#endif

  Outcome outcome;
  const auto end = base::SteadyNow() + std::chrono::duration<double>(seconds);
  std::string input;
  g_current = &input;
  while (true) {
    // The clock is read once per batch: most inputs take microseconds.
    for (int i = 0; i < 64; ++i) {
      if (outcome.executions < target.seeds.size()) {
        input = target.seeds[outcome.executions];
      } else {
        input = mutator.Mutate(pool[mutator.Below(pool.size())], pool, target.tokens, target.max_input);
      }
      std::string finding = target.run(input);
      ++outcome.executions;
      if (!finding.empty()) {
        ++outcome.findings;
        const std::string path = dir + "/" + target.name + "-finding-" + std::to_string(outcome.findings);
        WriteFile(path, input);
        std::fprintf(stderr, "%s: finding %llu (%s): %s\n", target.name.c_str(),
                     static_cast<unsigned long long>(outcome.findings), path.c_str(), finding.c_str());
      } else if (pool.size() < kPool) {
        pool.push_back(input);
      } else {
        pool[mutator.Below(pool.size())] = input;
      }
    }
    if (base::SteadyNow() >= end) break;
  }
  g_current = nullptr;
  return outcome;
}

}  // namespace rarada::fuzz
