// The file-change source on Linux: one inotify instance watching every
// directory within depth under the roots (or a missing root's parent), and
// a task that turns its events into notifications on a small queue without
// ever waiting for room, counting what it drops.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/fd.h"
#include "sensor/filewatch/inventory.h"
#include "sensor/filewatch/source.h"

namespace rarada::sensor::filewatch {

class LinuxSource final : public Source {
 public:
  static constexpr std::size_t kQueueSize = 32;

  // The inotify instance with the watches the roots want; no event is
  // read until Start. Fails when the instance cannot be made, a root's
  // status cannot be read (other than its not existing), a directory
  // cannot be walked or a watch cannot be added (a missing root's parent
  // that does not exist either).
  static base::Expected<std::unique_ptr<LinuxSource>> Prepare(const ScanParams& cfg);

  ~LinuxSource() override;
  LinuxSource(const LinuxSource&) = delete;
  LinuxSource& operator=(const LinuxSource&) = delete;

  // Starts the task that reads the events; once only.
  base::Expected<void> Start();

  base::Expected<void> Close() override;
  base::Chan<Notification> Notifications() const override { return notify_; }
  // The scan of the roots, then the watches brought in line with them.
  base::Expected<SourceSnapshot> Snapshot(const base::Context& ctx) override;

  // Notifications dropped and not yet handed on with a delivered one.
  std::uint64_t PendingLoss() const { return loss_.load(); }
  // The directories that have a watch, sorted.
  std::vector<std::string> Watched() const;

 private:
  LinuxSource(ScanParams cfg, base::UniqueFd inotify, base::UniqueFd stop);

  base::Expected<void> RefreshWatches();
  void Forward();
  void Offer(base::Error err);
  // The kernel dropped the watch (its directory went, or was unmounted).
  void Forget(int wd);

  const ScanParams cfg_;
  base::UniqueFd inotify_;
  base::UniqueFd stop_;  // an eventfd, signalled by Close
  base::Chan<Notification> notify_{kQueueSize};
  std::atomic<std::uint64_t> loss_{0};

  mutable std::mutex mu_;
  std::map<std::string, int> watched_;  // directory -> watch descriptor
  std::map<int, int> users_;            // watch descriptor -> directories using it

  std::jthread forward_;
  std::once_flag start_once_;
  std::once_flag close_once_;
};

// The OpenSource of the registered sensor: Prepare, then Start.
base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context& ctx, const Settings& settings);

}  // namespace rarada::sensor::filewatch
