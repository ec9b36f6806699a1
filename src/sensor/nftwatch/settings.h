// The `with:` settings of an nftwatch sensor entry.
#pragma once

#include <chrono>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "sensor/sensor.h"

namespace rarada::sensor::nftwatch {

struct Settings {
  std::string id;
  std::string netns = "host";  // the only namespace watched: the agent's own
  base::Duration settle = std::chrono::milliseconds(250);
  base::Duration reconcile = std::chrono::minutes(5);
  bool include_counters = false;
  std::string state_dir;
};

// Reads "netns", "settle", "reconcile" and "include_counters"; the first
// problem is returned: the readers' own errors, "param netns: %q, only
// host is supported", "param settle: want 10ms through 10s", "param
// reconcile: want 1s through 24h".
base::Expected<Settings> DecodeSettings(const Config& config);

}  // namespace rarada::sensor::nftwatch
