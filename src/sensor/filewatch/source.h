// The file-change source the watcher runs on: notifications that something
// under the roots changed (with the count of those dropped on the way), and
// snapshots of the inventory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "sensor/filewatch/inventory.h"

namespace rarada::sensor::filewatch {

struct Settings;

struct Notification {
  std::uint64_t loss = 0;  // notifications dropped since the previous one was delivered
  base::Error err;         // trouble the kernel watcher reported (queue overflow, read failure), or none
};

// A scan that succeeded, with the failure to bring the watches in line
// with it, if any: that failure never discards the scan.
struct SourceSnapshot {
  Snapshot snapshot;
  base::Error watch_err;
};

class Source {
 public:
  virtual ~Source() = default;
  // Stops the notifications (none is offered once it returns); acts once.
  virtual base::Expected<void> Close() = 0;
  // Closed when the source's stream of events ends.
  virtual base::Chan<Notification> Notifications() const = 0;
  // The scan's failure, or the scan and the watch refresh's failure.
  virtual base::Expected<SourceSnapshot> Snapshot(const base::Context& ctx) = 0;
};

using OpenSource =
    std::function<base::Expected<std::unique_ptr<Source>>(const base::Context& ctx, const Settings& settings)>;

}  // namespace rarada::sensor::filewatch
