// The `with:` settings of a filewatch sensor entry.
#pragma once

#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "sensor/filewatch/inventory.h"
#include "sensor/sensor.h"

namespace rarada::sensor::filewatch {

struct Settings {
  std::string id;
  ScanParams scan;  // roots sorted
  base::Duration settle = std::chrono::milliseconds(250);
  base::Duration reconcile = std::chrono::minutes(5);
  std::string state_path;  // the state directory joined with "files.json"
};

// Reads "paths", "max_depth", "max_objects", "max_file_bytes", "settle"
// and "reconcile_every"; the first problem is returned: the readers' own
// errors, "sensor id and 1 through 32 paths are required", "param paths:
// unsafe path %q", "param paths: overlapping root %q", "param paths: root
// %q has the same last element as %q", "filewatch bounds exceed supported
// limits", "filewatch timing outside supported limits".
base::Expected<Settings> DecodeSettings(const Config& config);

}  // namespace rarada::sensor::filewatch
