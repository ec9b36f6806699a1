// The listener source the sensor runs on: snapshots of the raw listening
// sockets with their owners, and notifications of trouble or of changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "sensor/listeningports/model.h"

namespace rarada::sensor::listeningports {

struct Settings;

struct Notification {
  base::Error err;
  std::uint64_t loss = 0;  // change events the source lost
  std::string reason;      // the trouble's name, or empty
};

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Expected<void> Close() = 0;
  virtual base::Chan<Notification> Notifications() const = 0;
  virtual base::Expected<std::vector<Listener>> Snapshot(const base::Context& ctx) = 0;
};

using OpenSource =
    std::function<base::Expected<std::unique_ptr<Source>>(const base::Context& ctx, const Settings& settings)>;

}  // namespace rarada::sensor::listeningports
