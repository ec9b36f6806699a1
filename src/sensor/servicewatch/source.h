// The systemd source the watcher runs on: notifications that some unit's
// properties changed (with the count of those dropped on the way), and
// the current record of each configured service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "sensor/servicewatch/unit.h"

namespace rarada::sensor::servicewatch {

struct Settings;

struct Notification {
  base::Error err;         // trouble the source met on its way, or none
  std::uint64_t loss = 0;  // notifications dropped since the previous one was delivered
};

class Source {
 public:
  virtual ~Source() = default;
  // Stops the notifications (none is offered once it returns); acts once,
  // later calls report no error.
  virtual base::Expected<void> Close() = 0;
  // Closed when the source's stream of notifications ends.
  virtual base::Chan<Notification> Notifications() const = 0;
  // One record per configured service the manager knows, in the settings'
  // order; any failure fails the whole snapshot.
  virtual base::Expected<std::vector<Unit>> Snapshot(const base::Context& ctx) = 0;
};

using OpenSource =
    std::function<base::Expected<std::unique_ptr<Source>>(const base::Context& ctx, const Settings& settings)>;

}  // namespace rarada::sensor::servicewatch
