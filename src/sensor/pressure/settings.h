// The `with:` settings of a pressure sensor entry: up to six PSI
// thresholds, each a trigger the kernel watches for one resource and
// stall class.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::sensor::pressure {

struct Threshold {
  std::string resource;    // "cpu", "memory" or "io"
  std::string stall_class; // "some" or "full"
  base::Duration stall{};
  base::Duration window{};
  base::Duration recovery = std::chrono::seconds(10);
  base::Duration repeat{};  // 0: only the first crossing of an episode is reported

  // "memory:some": unique within one sensor entry.
  std::string Key() const { return resource + ":" + stall_class; }
};

// Reads "thresholds", the first problem returned: "param thresholds: want
// 1 through 6 entries", "threshold %d: want object", "threshold %d:
// unknown param(s): ...", "threshold %d stall: required duration",
// "threshold %d window: required duration", the duration reader's own
// errors for "recovery_window" and "repeat_interval", "threshold %d:
// invalid resource", "threshold %d: invalid stall_class", "threshold %d:
// cpu full is undefined", "threshold %d: timing outside supported
// bounds", "threshold %d: duplicate". Thresholds come in configuration
// order.
base::Expected<std::vector<Threshold>> DecodeThresholds(const base::ValueMap& params);

}  // namespace rarada::sensor::pressure
