// The Linux pressure source: one trigger file per threshold and one poller
// task each, which waits for the kernel's POLLPRI, reads the file afresh and
// offers the reading to a 32-slot queue without ever waiting for room,
// counting what it drops. A poller whose file fails reopens it after the
// retry interval, so one bad moment never silences its threshold for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/fd.h"
#include "sensor/pressure/source.h"

namespace rarada::sensor::pressure {

// Opens one threshold's file and writes its trigger into it.
using TriggerOpener = std::function<base::Expected<base::UniqueFd>(const Threshold& threshold)>;

class PsiSource final : public Source {
 public:
  static constexpr std::size_t kQueueSize = 32;
  static constexpr std::size_t kReadLimit = 4096;

  // Opens every threshold's trigger in order and starts its poller; the
  // first failure tears down what was started (pollers ended, files
  // closed) and is returned. `clock` times the retries.
  static base::Expected<std::unique_ptr<PsiSource>> Open(const std::vector<Threshold>& thresholds,
                                                         TriggerOpener opener, base::Clock& clock,
                                                         base::Duration retry);

  ~PsiSource() override;
  PsiSource(const PsiSource&) = delete;
  PsiSource& operator=(const PsiSource&) = delete;

  base::Expected<void> Close() override;
  base::Chan<Notification> Notifications() const override { return notify_; }

  // Notifications dropped and not yet handed on with a delivered one.
  std::uint64_t PendingLoss() const { return loss_.load(); }

 private:
  struct Slot {
    Threshold threshold;
    base::UniqueFd file;  // used by its poller alone until Close
    base::UniqueFd wake;  // an eventfd the retry timer signals
  };

  PsiSource(TriggerOpener opener, base::Clock& clock, base::Duration retry, base::UniqueFd stop);

  void Poll(Slot& slot);
  // Waits until the file is open again; false once stop is signalled.
  bool Reopen(Slot& slot);
  // False when stop was signalled during the wait.
  bool WaitRetry(Slot& slot);
  void Read(Slot& slot);
  void Send(Notification notification);

  const TriggerOpener opener_;
  base::Clock& clock_;
  const base::Duration retry_;
  base::UniqueFd stop_;  // an eventfd, signalled by Close
  base::Chan<Notification> notify_{kQueueSize};
  std::atomic<std::uint64_t> loss_{0};
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::jthread> pollers_;
  std::once_flag close_once_;
};

// "/proc/pressure/" and the resource, opened for reading and writing; the
// trigger "<class> <stall us> <window us>" and a NUL written into it.
// Errors: "open PSI %s: %w" (the resource), "configure PSI %s: %w" (the
// key). `dir` ends in a slash.
base::Expected<base::UniqueFd> OpenTrigger(const std::string& dir, const Threshold& threshold);

}  // namespace rarada::sensor::pressure
