// The agent's configuration: the schema of its YAML file, the strict reading
// of it, its defaults and the one validation that collects every problem of
// the file against the addon and sensor registries. Server assignments are
// held to the same per-check rules through ValidateCheck.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/env.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::addon {
class Registry;
}
namespace rarada::sensor {
class Registry;
}

namespace rarada::config {

// Reads an environment variable; "" for an unset one. Injected so that tests
// never touch the process environment.
using LookupEnv = std::function<std::string(const std::string& name)>;
// The process environment.
LookupEnv ProcessEnv();

struct Zarn {
  std::string url;
  std::string channel;  // "", "source" or "fleet"
  std::string token_env;
  std::string agent_token_env;
  std::string fleet_token_env;
  double max_rps = 0;  // 0: no pacing
  std::string spool_dir;
  std::int64_t spool_max_bytes = 0;
};

struct Agent {
  std::string id;
  std::string region;
  Zarn zarn;
  base::Duration heartbeat{0};
  std::int64_t max_concurrent = 0;
  std::vector<std::string> enable_rarada;
  std::vector<std::string> enable_sensors;
  std::string state_dir;
};

struct Defaults {
  base::Duration interval{0};
  base::Duration sample_interval{0};
  base::Duration timeout{0};
  std::string report;
};

struct Check {
  std::string id;
  std::string addon;
  base::Duration interval{0};
  base::Duration sample_interval{0};
  base::Duration timeout{0};
  std::string report;
  std::int64_t down_level = 0;
  base::ValueMap with;
  // Never read from the file: set only for a server assignment.
  ::rarada::addon::Env env;
  bool assigned = false;

  // Load units of one run, by addon.
  double SlotWeight() const;
  // Load units per minute: SlotWeight × 60 ÷ the interval in seconds; 0 when
  // the interval is not positive.
  double SlotCost() const;
};

struct Sensor {
  std::string id;
  std::string sensor;
  base::ValueMap with;
};

struct Config {
  Agent agent;
  Defaults defaults;
  std::vector<Check> checks;
  std::vector<Sensor> sensors;

  // The channel is exactly "fleet".
  bool Fleet() const;
  // The agent takes server assignments: an agent credential is named, or
  // this is a fleet box.
  bool Assignable() const;

  // The credentials, read from the variables the file names: "ingest
  // token", "agent token" and "fleet token" in ReadToken's error.
  base::Expected<std::string> Token(const LookupEnv& lookup) const;
  base::Expected<std::string> AgentToken(const LookupEnv& lookup) const;
  base::Expected<std::string> FleetToken(const LookupEnv& lookup) const;
};

// Reads the file ("read config: %w") and parses it.
base::Expected<Config> Load(const std::string& path, const addon::Registry& addons,
                            const sensor::Registry& sensors);

// Decodes the first YAML document strictly ("parse config: %w"; an
// undeclared or duplicate key names its line), applies the defaults and
// validates the result.
base::Expected<Config> Parse(std::string_view bytes, const addon::Registry& addons,
                             const sensor::Registry& sensors);

// Replaces zero values with the defaults; a negative value stays for
// Validate to report.
void ApplyDefaults(Config& config);

// No error, or "invalid config:\n  - " and every problem of the file,
// sorted in ascending byte order, one a line.
base::Expected<void> Validate(const Config& config, const addon::Registry& addons,
                              const sensor::Registry& sensors);

// One check against the per-check rules: "invalid check: %s" with its
// problems joined by "; ". `enabled` is agent.enable_rarada.
base::Expected<void> ValidateCheck(const addon::Registry& addons,
                                   const std::vector<std::string>& enabled, const Check& check);

// The value of the named variable; unset or empty: "%s: $%s is empty"
// (the label, the name). Never shows the value.
base::Expected<std::string> ReadToken(std::string_view label, const std::string& name,
                                      const LookupEnv& lookup);

}  // namespace rarada::config
