// The `with:` settings of a servicewatch sensor entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sensor/sensor.h"

namespace rarada::sensor::servicewatch {

inline constexpr std::size_t kMaxConfiguredUnits = 128;

struct Settings {
  std::string id;
  std::vector<std::string> units;  // sorted in byte order
  base::Duration settle = std::chrono::milliseconds(250);
  base::Duration reconcile = std::chrono::minutes(5);
  std::int64_t restart_threshold = 3;
  base::Duration restart_window = std::chrono::minutes(5);
  std::string state_path;  // the state directory joined with "units.json"
};

// Reads "units", "settle", "reconcile_every", "restart_threshold" and
// "restart_window"; the first problem is returned: an unknown key, "sensor
// id is required", the readers' own errors, "param units: select 1 through
// 128 services", "param units: invalid or unsupported unit %q", "param
// units: duplicate %q", then the bounds of each setting in that order.
base::Expected<Settings> DecodeSettings(const Config& config);

}  // namespace rarada::sensor::servicewatch
