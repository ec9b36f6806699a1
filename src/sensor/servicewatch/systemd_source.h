// The servicewatch source over D-Bus: the systemd manager's signals become
// notifications, and each configured service is read through LoadUnit
// and the properties of its object. Two connections, because an sd-bus
// connection is not for several threads: one for the method calls, used
// only from the watcher's task, and one owned by the forwarding task,
// which turns matching PropertiesChanged signals into notifications on a
// small queue without ever waiting for room, counting what it drops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/fd.h"
#include "sensor/servicewatch/bus.h"
#include "sensor/servicewatch/source.h"

struct sd_bus_slot;

namespace rarada::sensor::servicewatch {

class SystemdSource final : public Source {
 public:
  static constexpr std::size_t kQueueSize = 32;

  // Connects twice through `open_bus`, subscribes to the manager's signals
  // under `ctx`, adds the match for PropertiesChanged signals sent by the
  // manager and starts forwarding. The opener's, the Subscribe call's and
  // the match's errors are returned unchanged, with nothing left open.
  static base::Expected<std::unique_ptr<SystemdSource>> Open(const base::Context& ctx,
                                                             std::vector<std::string> units,
                                                             const OpenBus& open_bus);
  ~SystemdSource() override;
  SystemdSource(const SystemdSource&) = delete;
  SystemdSource& operator=(const SystemdSource&) = delete;

  // Ends forwarding (the queue is closed when it returns), then
  // unsubscribes and disconnects; reports the Unsubscribe call's error.
  base::Expected<void> Close() override;
  base::Chan<Notification> Notifications() const override { return notify_; }
  // LoadUnit per configured name (a "NoSuchUnit" or "LoadFailed" answer,
  // or an inactive unit whose load state is "not-found", leaves the unit
  // out), then its Unit and
  // Service properties, its main process's name and its files' hash; each
  // unit read is referenced once, so that the manager keeps it loaded
  // while the source lives. Errors: "get unit %s: %w",
  // "decode unit %s path: %w", "read unit %s: %w", "read service %s: %w",
  // "hash unit %s: %w".
  base::Expected<std::vector<Unit>> Snapshot(const base::Context& ctx) override;

  // Notifications dropped and not yet handed on with a delivered one.
  std::uint64_t PendingLoss() const { return loss_.load(); }

 private:
  SystemdSource(std::vector<std::string> units, Bus calls, Bus signals, base::UniqueFd stop);

  // Nothing for a unit the manager has no file for.
  base::Expected<std::optional<Unit>> ReadUnit(const base::Context& ctx, const std::string& name,
                                               const std::string& path);
  void Hold(const base::Context& ctx, const std::string& path);
  base::Expected<PropertyMap> GetAll(const base::Context& ctx, const std::string& path, const char* interface);
  friend struct SignalHook;
  void Offer(const char* path);
  void Forward();

  const std::vector<std::string> units_;
  Bus calls_;    // the watcher's task's
  Bus signals_;  // the forwarding task's once it runs
  std::set<std::string> held_;  // unit objects referenced on calls_
  sd_bus_slot* match_ = nullptr;
  base::UniqueFd stop_;  // an eventfd, signalled by Close
  base::Chan<Notification> notify_{kQueueSize};
  std::atomic<std::uint64_t> loss_{0};
  std::jthread forward_;
  std::once_flag close_once_;
  base::Error unsubscribe_err_;
};

// The OpenSource over connections made by `open_bus`.
OpenSource SourceOpener(OpenBus open_bus);
// The OpenSource of the registered sensor: the system bus.
base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context& ctx, const Settings& settings);

}  // namespace rarada::sensor::servicewatch
