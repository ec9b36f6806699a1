#include "addon/synthetic/env_rules.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <set>

#include "base/format.h"
#include "net/client_certificate.h"

namespace rarada::addon::synthetic {

base::Expected<SyntheticConfig> ParseSynthetic(const Target& target) {
  if (target.timeout > kMaxTimeout) {
    return base::Fail(fmt::format("timeout {}: a synthetic check runs at most {}", target.timeout, kMaxTimeout));
  }
  auto config = ParseSyntheticConfig(target.params);
  if (!config) return base::Fail(config.error());
  if (auto ok = CheckEnv(*config, target.env); !ok) return base::Fail(ok.error());
  return config;
}

base::Expected<Plan> ReadPlan(const Target& target) {
  auto config = ParseSynthetic(target);
  if (!config) return base::Fail(config.error());
  Plan plan{.config = std::move(*config), .creds = {}};
  const auto& values = target.env.Plain();
  for (std::size_t i = 0; i < plan.config.steps.size(); ++i) {
    const Step& step = plan.config.steps[i];
    std::string secret;
    if (auto found = values.find(step.auth_secret); !step.auth_secret.empty() && found != values.end()) {
      secret = found->second;
    }
    auto creds = StepCredentials(secret, step);
    if (!creds) return base::Fail(base::Errorf("step {}: {}", i + 1, creds.error()));
    plan.creds.push_back(std::move(*creds));
  }
  return plan;
}

base::Expected<void> CheckEnvValues(const SyntheticConfig& config, const Env& env) {
  const auto& values = env.Plain();
  if (values.size() > kMaxEnvEntries) {
    return base::Fail(fmt::format("env: {} variables, at most {}", values.size(), kMaxEnvEntries));
  }
  // A private key is PEM text, line breaks and all.
  std::set<std::string> keys;
  for (const Step& step : config.steps) {
    if (step.config.auth.mode == httpcheck::AuthMode::kMtls) keys.insert(step.auth_secret);
  }
  std::size_t total = 0;
  for (const auto& [name, value] : values) {  // std::map: byte order
    if (!re2::RE2::FullMatch(name, EnvNamePattern())) {
      return base::Fail(fmt::format("env {}: not an env name ({})", name, EnvNamePattern().pattern()));
    }
    if (value.empty()) return base::Fail(fmt::format("env {}: empty", name));
    if (value.size() > kMaxValueBytes)
      return base::Fail(fmt::format("env {}: longer than {} bytes", name, kMaxValueBytes));
    if (value.starts_with("enc:")) return base::Fail(fmt::format("env {}: still sealed", name));
    if (keys.contains(name)) {
      if (value.find('\0') != value.npos) return base::Fail(fmt::format("env {}: contains NUL", name));
    } else if (HasBreakOrNul(value)) {
      return base::Fail(fmt::format("env {}: contains a line break or NUL", name));
    }
    total += value.size();
  }
  if (total > kMaxEnvBytes) return base::Fail(fmt::format("env: {} bytes in all, at most {}", total, kMaxEnvBytes));
  return {};
}

base::Expected<void> CheckEnv(const SyntheticConfig& config, const Env& env) {
  if (auto ok = CheckEnvValues(config, env); !ok) return base::Fail(ok.error());
  const auto& values = env.Plain();
  std::set<std::string> known;
  for (const auto& [name, value] : values) known.insert(name);
  for (const auto& [name, value] : config.variables) {
    if (known.contains(name)) return base::Fail(fmt::format("param variables.{}: also an env name", name));
  }
  for (const auto& [name, value] : config.variables) known.insert(name);

  for (std::size_t i = 0; i < config.steps.size(); ++i) {
    const Step& step = config.steps[i];
    for (const std::string& name : step.References()) {
      if (!known.contains(name)) {
        return base::Fail(fmt::format(
            "param steps[{}]: {{{{{}}}}} is not a variable, an env name or an earlier step's extraction", i, name));
      }
    }
    if (!step.auth_secret.empty()) {
      auto value = values.find(step.auth_secret);
      if (value == values.end()) {
        return base::Fail(fmt::format("param steps[{}].auth_secret: env {} is not set", i, step.auth_secret));
      }
      if (auto creds = StepCredentials(value->second, step); !creds) {
        return base::Fail(base::Errorf("param steps[{}].auth_secret: {}", i, creds.error()));
      }
    }
    // Its references were checked above, so what it extracts is known
    // from the next step on only.
    for (std::size_t j = 0; j < step.extract.size(); ++j) {
      const std::string& var = step.extract[j].var;
      if (known.contains(var)) {
        return base::Fail(fmt::format("param steps[{}].extract[{}].var: {} is already a variable", i, j, var));
      }
      known.insert(var);
    }
  }
  return {};
}

base::Expected<httpcheck::Credentials> StepCredentials(const std::string& value, const Step& step) {
  httpcheck::Credentials creds;
  const httpcheck::Auth& auth = step.config.auth;
  if (auth.mode == httpcheck::AuthMode::kNone) return creds;
  creds.mode = auth.mode;
  if (auth.mode == httpcheck::AuthMode::kMtls) {
    auto cert = net::ClientCertificate::FromPem(auth.client_cert, value);
    if (!cert) return base::Fail(fmt::format("env {}: not a PEM private key matching client_cert", step.auth_secret));
    creds.cert = std::make_shared<const net::ClientCertificate>(std::move(*cert));
    return creds;
  }
  creds.username = auth.username;
  creds.secret = value;
  return creds;
}

}  // namespace rarada::addon::synthetic
