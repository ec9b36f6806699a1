// What a synthetic journey accepts of its Target beyond the `with:` map:
// the time budget, the env that holds its secret variables (names, sizes,
// still-sealed values), the names its placeholders and extractions use,
// and the credentials each step builds from the env value it names.
#pragma once

#include <string>
#include <vector>

#include "addon/addon.h"
#include "addon/env.h"
#include "addon/httpcheck/auth.h"
#include "addon/synthetic/config.h"
#include "base/duration.h"
#include "base/error.h"

namespace rarada::addon::synthetic {

inline constexpr base::Duration kMaxTimeout = std::chrono::seconds(60);
inline constexpr std::size_t kMaxEnvEntries = 50;
inline constexpr std::size_t kMaxEnvBytes = 32768;

// The journey of a Target, or its first problem.
base::Expected<SyntheticConfig> ParseSynthetic(const Target& target);

// What every run of a journey reads: the configuration and the credentials
// of each step, in step order.
struct Plan {
  SyntheticConfig config;
  std::vector<httpcheck::Credentials> creds;
};
base::Expected<Plan> ReadPlan(const Target& target);

// The env limits, then the names every step refers to and sets.
base::Expected<void> CheckEnv(const SyntheticConfig& config, const Env& env);
base::Expected<void> CheckEnvValues(const SyntheticConfig& config, const Env& env);

// The credentials of `step` from the value of its auth_secret's env entry.
base::Expected<httpcheck::Credentials> StepCredentials(const std::string& value, const Step& step);

}  // namespace rarada::addon::synthetic
