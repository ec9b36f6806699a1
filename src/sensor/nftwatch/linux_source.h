// The ruleset source on Linux: a netlink subscription to the nftables
// change messages, turned by a task of its own into one notification per
// committed generation, and snapshots listed afresh each time.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "sensor/nftwatch/netlink.h"
#include "sensor/nftwatch/source.h"

namespace rarada::sensor::nftwatch {

class LinuxSource final : public Source {
 public:
  static constexpr std::size_t kQueueSize = 64;

  // Subscribes before returning, so that nothing committed between the
  // open and the first snapshot is missed. The forwarding task stops when
  // `ctx` ends while it waits for room in the queue.
  static base::Expected<std::unique_ptr<LinuxSource>> Open(const base::Context& ctx);

  ~LinuxSource() override;
  LinuxSource(const LinuxSource&) = delete;
  LinuxSource& operator=(const LinuxSource&) = delete;

  base::Expected<void> Close() override;
  base::Chan<Notification> Notifications() const override { return events_; }
  base::Expected<void> Snapshot(const base::Context& ctx, ObjectSink& into, bool tolerate_commits) override;

  // The monitor socket, for a test that shrinks its receive buffer.
  int MonitorFd() const { return monitor_.fd(); }

 private:
  LinuxSource(const base::Context& ctx, MonitorSocket monitor, base::UniqueFd stop);

  void Forward();
  // False when the task is to stop: the context ended or Close was called.
  bool Deliver(Notification note);

  const base::Context ctx_;
  MonitorSocket monitor_;
  base::UniqueFd stop_;          // an eventfd, signalled by Close
  base::Chan<int> stopping_{0};  // closed by Close, so a wait for room ends too
  base::Chan<Notification> events_{kQueueSize};
  std::jthread forward_;
  std::once_flag close_once_;
  base::Expected<void> close_result_;
};

// The OpenSource of the registered sensor; the settings are not read.
base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context& ctx, const Settings& settings);

}  // namespace rarada::sensor::nftwatch
