// What the pressure sensor's run loop reads: one notification per trigger
// the kernel fired (with a fresh reading of the threshold's class), per
// trouble a poller met, and the count of notifications dropped on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "sensor/pressure/psi.h"
#include "sensor/pressure/settings.h"

namespace rarada::sensor::pressure {

struct Notification {
  std::string key;               // the threshold's Key()
  std::optional<Sample> sample;  // the reading taken when the trigger fired
  base::Error err;               // trouble the poller met, or none
  std::uint64_t loss = 0;        // notifications dropped, by any poller, since the last delivered one

  static Notification Reading(std::string key, Sample sample) {
    Notification n;
    n.key = std::move(key);
    n.sample = std::move(sample);
    return n;
  }
  static Notification Failure(std::string key, base::Error err) {
    Notification n;
    n.key = std::move(key);
    n.err = std::move(err);
    return n;
  }
};

class Source {
 public:
  virtual ~Source() = default;
  // Ends the pollers and then closes the queue; acts once, never fails.
  virtual base::Expected<void> Close() = 0;
  virtual base::Chan<Notification> Notifications() const = 0;
};

using OpenSource = std::function<base::Expected<std::unique_ptr<Source>>(const base::Context& ctx,
                                                                         const std::vector<Threshold>& thresholds)>;

}  // namespace rarada::sensor::pressure
