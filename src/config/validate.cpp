#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "addon/addon.h"
#include "addon/registry.h"
#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "config/modes.h"
#include "report/check_event.h"
#include "sensor/sensor.h"

namespace rarada::config {
namespace {

using namespace std::chrono_literals;
using Problems = std::vector<std::string>;
using NameSet = std::set<std::string, std::less<>>;

constexpr std::string_view kBrowserCheck = "browsercheck";
constexpr std::string_view kFleet = ChannelName(Channel::kFleet);

std::string CheckLabel(std::size_t index, const Check& check) {
  if (check.id.empty()) return fmt::format("checks[{}]", index);
  return fmt::format("checks[{}] ({})", index, check.id);
}

// The addons that may be given secret values, sorted.
std::vector<std::string> AddonsTakingEnv(const addon::Registry& addons) {
  std::vector<std::string> names;
  for (const std::string& name : addons.Names()) {
    auto found = addons.Lookup(name);
    if (found && found->Describe().takes_env) names.push_back(name);
  }
  return names;
}

// One check's problems, without a prefix, in a fixed order: ValidateCheck
// joins them as they come.
Problems CheckProblems(const addon::Registry& addons, const NameSet& enabled, const Check& check) {
  Problems problems;
  if (check.interval < 1ns) problems.push_back("interval: want a positive duration");
  if (check.sample_interval < 0ns) problems.push_back("sample_interval: negative");
  if (check.timeout < 1ns) problems.push_back("timeout: want a positive duration");
  if (check.interval > 0ns && check.interval < check.timeout) {
    problems.push_back(fmt::format("timeout ({}): longer than its interval ({})", check.timeout,
                                   check.interval));
  } else if (check.addon == kBrowserCheck && check.interval > 0ns &&
             check.interval == check.timeout) {
    // The runner needs time between the end of one journey and the next.
    problems.push_back(
        fmt::format("timeout ({}): a browsercheck's timeout must be shorter than its interval ({})",
                    check.timeout, check.interval));
  }
  if (check.down_level < 0) problems.push_back("down_level: negative");
  if (!ReportModeOf(check.report)) {
    problems.push_back(fmt::format("report: {}, want one of {}, {}, {}", base::Quote(check.report),
                                   "on_change", "on_breach", "always"));
  }

  if (check.addon.empty()) {
    problems.push_back("addon: required");
    return problems;
  }
  auto found = addons.Lookup(check.addon);
  if (!found) {
    problems.push_back(fmt::format("addon: unknown addon {} (have: {})", base::Quote(check.addon),
                                   base::Join(addons.Names(), ", ")));
    return problems;
  }
  const addon::Descriptor descriptor = found->Describe();
  if (!check.env.empty() && !descriptor.takes_env) {
    problems.push_back(fmt::format("env: only {} take environment variables",
                                   base::Join(AddonsTakingEnv(addons), ", ")));
  }
  if (descriptor.privileged && !enabled.contains(check.addon)) {
    problems.push_back(fmt::format(
        "addon: {} is privileged and needs elevated permissions, an external binary, or "
        "credentials; add {} to agent.enable_rarada to run it",
        base::Quote(check.addon), base::Quote(check.addon)));
  }
  addon::Target target;
  target.check_id = check.id;
  target.timeout = check.timeout;
  target.env = check.env;
  target.params = check.with;
  if (auto valid = found->Validate(target); !valid) {
    problems.push_back(fmt::format("with: {}", valid.error().Text()));
    // Passing without a limit shows that the timeout alone was too small
    // for these parameters: say which knob to turn.
    target.timeout = base::kMaxDuration;
    if (found->Validate(target)) {
      problems.push_back(fmt::format(
          "timeout: may not exceed the check's interval ({}); when raising timeout, raise "
          "interval too if needed",
          check.interval));
    }
  }
  if (!report::CheckEventsCanFit(check.id, check.addon)) {
    problems.push_back(fmt::format("id: {} bytes, too long for any event of this check to meet the limit of {} bytes",
                                   check.id.size(), report::kMaxMessageBytes));
  }
  return problems;
}

Problems ChannelProblems(const Config& config) {
  const Zarn& zarn = config.agent.zarn;
  Problems problems;
  if (config.Fleet()) {
    if (zarn.fleet_token_env.empty()) {
      problems.push_back(fmt::format("agent.zarn.fleet_token_env: required with channel: {}", kFleet));
    }
    if (!zarn.token_env.empty()) {
      problems.push_back(fmt::format(
          "agent.zarn.token_env: a {} box has no source of its own to ingest as", kFleet));
    }
    if (!zarn.agent_token_env.empty()) {
      problems.push_back(
          fmt::format("agent.zarn.agent_token_env: a {} box takes one channel, not two", kFleet));
    }
    if (!config.checks.empty()) {
      problems.push_back(
          fmt::format("checks: a {} box runs what the zarn places on it and nothing else", kFleet));
    }
    if (!config.sensors.empty()) {
      problems.push_back(
          fmt::format("sensors: a {} box has no ingest route for an observation", kFleet));
    }
    if (!config.agent.enable_sensors.empty()) {
      problems.push_back(fmt::format(
          "agent.enable_sensors: a {} box has no ingest route for an observation", kFleet));
    }
    return problems;
  }
  if (!zarn.fleet_token_env.empty()) {
    problems.push_back(
        fmt::format("agent.zarn.fleet_token_env: needs agent.zarn.channel: {}", kFleet));
  }
  if (zarn.token_env.empty() && zarn.agent_token_env.empty() && zarn.fleet_token_env.empty()) {
    problems.push_back("agent.zarn.token_env or agent.zarn.agent_token_env: one is required");
  }
  return problems;
}

// The id names a directory of its own under the sensor's state directory,
// so it must be exactly one path element.
bool SafePathComponent(std::string_view id) {
  return id.find('/') == std::string_view::npos && id != "." && id != "..";
}

// The agent block's own settings and the channel rules.
void AgentProblems(const Config& config, Problems& problems) {
  const Agent& agent = config.agent;
  const Zarn& zarn = agent.zarn;
  if (!ChannelOf(zarn.channel)) {
    problems.push_back(fmt::format("agent.zarn.channel: {}: want {} or {}", base::Quote(zarn.channel),
                                   base::Quote(ChannelName(Channel::kSource)), base::Quote(kFleet)));
  }
  if (agent.id.empty() && !config.Fleet()) problems.push_back("agent.id: required");
  if (zarn.url.empty()) problems.push_back("agent.zarn.url: required");
  for (std::string& problem : ChannelProblems(config)) problems.push_back(std::move(problem));
  // A rate that is not a number would make the pacing divide by infinity
  // or compare with NaN: neither is a setting anyone meant.
  if (!std::isfinite(zarn.max_rps)) {
    problems.push_back("agent.zarn.max_rps: want a finite number");
  } else if (zarn.max_rps < 0) {
    problems.push_back("agent.zarn.max_rps: negative");
  }
  if (zarn.spool_max_bytes < 0) problems.push_back("agent.zarn.spool_max_bytes: negative");
  if (agent.max_concurrent < 1) problems.push_back("agent.max_concurrent: want at least 1");
  if (agent.heartbeat < 0ns) problems.push_back("agent.heartbeat: negative");
  if (config.checks.empty() && config.sensors.empty() && zarn.agent_token_env.empty() && !config.Fleet()) {
    problems.push_back("checks: none configured");
  }
}

// The names agent.enable_rarada lists, each of which must be a privileged
// addon.
NameSet EnabledAddons(const Agent& agent, const addon::Registry& addons, Problems& problems) {
  NameSet enabled;
  for (const std::string& name : agent.enable_rarada) {
    enabled.insert(name);
    if (auto found = addons.Lookup(name)) {
      if (!found->Describe().privileged) {
        problems.push_back(fmt::format(
            "agent.enable_rarada: {} is not a privileged addon; this entry does nothing",
            base::Quote(name)));
      }
    } else {
      problems.push_back(fmt::format("agent.enable_rarada: unknown addon {} (have: {})",
                                     base::Quote(name), base::Join(addons.Names(), ", ")));
    }
  }
  return enabled;
}

// Every check, its id added to `ids` (which checks and sensors share).
void ChecksProblems(const Config& config, const addon::Registry& addons, const NameSet& enabled, NameSet& ids,
                    Problems& problems) {
  for (std::size_t i = 0; i < config.checks.size(); ++i) {
    const Check& check = config.checks[i];
    const std::string label = CheckLabel(i, check);
    if (check.id.empty()) {
      problems.push_back(fmt::format("{}.id: required", label));
    } else if (base::HasPrefix(check.id, "asg_")) {
      problems.push_back(fmt::format("{}.id: {} prefix is reserved for zarn assignments", label,
                                     base::Quote("asg_")));
    } else if (!ids.insert(check.id).second) {
      problems.push_back(fmt::format("{}.id: duplicated", label));
    }
    for (const std::string& problem : CheckProblems(addons, enabled, check)) {
      problems.push_back(fmt::format("{}.{}", label, problem));
    }
  }
}

// The names agent.enable_sensors lists, each of which must be registered.
NameSet EnabledSensors(const Agent& agent, const sensor::Registry& sensors, Problems& problems) {
  NameSet enabled;
  for (const std::string& name : agent.enable_sensors) {
    enabled.insert(name);
    if (!sensors.Lookup(name)) {
      problems.push_back(fmt::format("agent.enable_sensors: unknown sensor {} (have: {})",
                                     base::Quote(name), base::Join(sensors.Names(), ", ")));
    }
  }
  return enabled;
}

// One sensor entry, its id added to `ids`.
void SensorProblems(std::size_t index, const Sensor& entry, const sensor::Registry& sensors, const NameSet& enabled,
                    NameSet& ids, Problems& problems) {
  const std::string label = fmt::format("sensors[{}]", index);
  if (entry.id.empty()) {
    problems.push_back(fmt::format("{}.id: required", label));
  } else if (!SafePathComponent(entry.id)) {
    problems.push_back(fmt::format("{}.id: must be a single safe path component", label));
  } else if (!ids.insert(entry.id).second) {
    problems.push_back(fmt::format("{}.id: duplicated", label));
  }
  if (entry.sensor.empty()) {
    problems.push_back(fmt::format("{}.sensor: required", label));
    return;
  }
  auto found = sensors.Lookup(entry.sensor);
  if (!found) {
    problems.push_back(fmt::format("{}.sensor: unknown sensor {} (have: {})", label, base::Quote(entry.sensor),
                                   base::Join(sensors.Names(), ", ")));
    return;
  }
  if (!enabled.contains(entry.sensor)) {
    problems.push_back(fmt::format("{}.sensor: {} is not enabled; add {} to agent.enable_sensors to run it", label,
                                   base::Quote(entry.sensor), base::Quote(entry.sensor)));
  }
  sensor::Config sensor_config;
  sensor_config.id = entry.id;
  sensor_config.params = entry.with;
  if (auto valid = found->Validate(sensor_config); !valid) {
    problems.push_back(fmt::format("{}.with: {}", label, valid.error().Text()));
  }
}

}  // namespace

base::Expected<void> Validate(const Config& config, const addon::Registry& addons,
                              const sensor::Registry& sensors) {
  Problems problems;
  AgentProblems(config, problems);
  const NameSet enabled = EnabledAddons(config.agent, addons, problems);
  NameSet ids;
  ChecksProblems(config, addons, enabled, ids, problems);
  const NameSet enabled_sensors = EnabledSensors(config.agent, sensors, problems);
  for (std::size_t i = 0; i < config.sensors.size(); ++i) {
    SensorProblems(i, config.sensors[i], sensors, enabled_sensors, ids, problems);
  }
  if (problems.empty()) return {};
  std::sort(problems.begin(), problems.end());
  return base::Fail("invalid config:\n  - " + base::Join(problems, "\n  - "));
}

base::Expected<void> ValidateCheck(const addon::Registry& addons,
                                   const std::vector<std::string>& enabled, const Check& check) {
  const NameSet enabled_set(enabled.begin(), enabled.end());
  Problems problems = CheckProblems(addons, enabled_set, check);
  if (problems.empty()) return {};
  return base::Fail("invalid check: " + base::Join(problems, "; "));
}

}  // namespace rarada::config
