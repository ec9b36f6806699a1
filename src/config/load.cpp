#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/regular_file.h"
#include "base/yaml.h"
#include "config/config.h"
#include "config/decode.h"
#include "config/modes.h"

namespace rarada::config {
namespace {

using namespace std::chrono_literals;

// Far above any real agent file; a setting that names a device or a runaway
// file must fail here rather than exhaust memory.
constexpr std::size_t kMaxConfigBytes = 4 << 20;

}  // namespace

base::Expected<Config> Load(const std::string& path, const addon::Registry& addons,
                            const sensor::Registry& sensors) {
  auto bytes = base::ReadRegularFile(path, kMaxConfigBytes);
  if (!bytes) return base::Fail(base::Wrap("read config", bytes.error()));
  return Parse(*bytes, addons, sensors);
}

base::Expected<Config> Parse(std::string_view bytes, const addon::Registry& addons,
                             const sensor::Registry& sensors) {
  auto root = base::ParseYaml(bytes);
  if (!root) return base::Fail(base::Wrap("parse config", root.error()));
  auto config = Decode(*root);
  if (!config) return base::Fail(base::Wrap("parse config", config.error()));
  ApplyDefaults(*config);
  if (auto valid = Validate(*config, addons, sensors); !valid) return base::Fail(valid.error());
  return config;
}

void ApplyDefaults(Config& config) {
  Agent& agent = config.agent;
  if (agent.heartbeat == 0s) agent.heartbeat = 5min;
  if (agent.max_concurrent == 0) agent.max_concurrent = 8;
  if (agent.zarn.spool_max_bytes == 0) agent.zarn.spool_max_bytes = 67108864;
  Defaults& defaults = config.defaults;
  if (defaults.interval == 0s) defaults.interval = 60s;
  if (defaults.sample_interval == 0s) defaults.sample_interval = 60s;
  if (defaults.timeout == 0s) defaults.timeout = 10s;
  if (defaults.report.empty()) defaults.report = "on_change";
  for (Check& check : config.checks) {
    if (check.interval == 0s) check.interval = defaults.interval;
    if (check.sample_interval == 0s) check.sample_interval = defaults.sample_interval;
    if (check.report.empty()) check.report = defaults.report;
    // A browser journey needs far longer than a probe.
    if (check.timeout == 0s) check.timeout = check.addon == "browsercheck" ? 60s : defaults.timeout;
    if (check.down_level == 0) check.down_level = 400;
  }
}

LookupEnv ProcessEnv() {
  return [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
  };
}

base::Expected<std::string> ReadToken(std::string_view label, const std::string& name,
                                      const LookupEnv& lookup) {
  std::string value = lookup(name);
  if (value.empty()) return base::Fail(fmt::format("{}: ${} is empty", label, name));
  return value;
}

bool Config::Fleet() const { return ChannelOf(agent.zarn.channel) == Channel::kFleet; }

bool Config::Assignable() const { return !agent.zarn.agent_token_env.empty() || Fleet(); }

base::Expected<std::string> Config::Token(const LookupEnv& lookup) const {
  return ReadToken("ingest token", agent.zarn.token_env, lookup);
}

base::Expected<std::string> Config::AgentToken(const LookupEnv& lookup) const {
  return ReadToken("agent token", agent.zarn.agent_token_env, lookup);
}

base::Expected<std::string> Config::FleetToken(const LookupEnv& lookup) const {
  return ReadToken("fleet token", agent.zarn.fleet_token_env, lookup);
}

}  // namespace rarada::config
