// The ruleset source the sensor runs on: one notification per committed
// ruleset generation (or per trouble with the stream of them), and
// snapshots of the whole ruleset as objects.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "sensor/nftwatch/canonical.h"

namespace rarada::sensor::nftwatch {

struct Settings;

struct Notification {
  base::Error err;       // the generation, or the stream, reported trouble
  bool overrun = false;  // messages were lost (the kernel's buffer overran) or the stream ended
};

class Source {
 public:
  virtual ~Source() = default;
  // Ends the notifications: once it returns the queue is closed and no
  // notification follows. Acts the first time only.
  virtual base::Expected<void> Close() = 0;
  // Closed when the stream ends.
  virtual base::Chan<Notification> Notifications() const = 0;
  // The whole ruleset now, into `into`; the first listing failure and
  // nothing else. Unless commits are tolerated, a commit seen while it
  // lists ends it with ErrRulesetChanged (sensor/nftwatch/netlink.h).
  virtual base::Expected<void> Snapshot(const base::Context& ctx, ObjectSink& into, bool tolerate_commits) = 0;
};

using OpenSource =
    std::function<base::Expected<std::unique_ptr<Source>>(const base::Context& ctx, const Settings& settings)>;

}  // namespace rarada::sensor::nftwatch
