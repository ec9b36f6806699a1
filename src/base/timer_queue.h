// Internal: the calls scheduled on one clock, ordered by due time (and by
// scheduling order among equal times). The system clock drains it from its
// timer thread, the fake clock from Advance.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/call_gate.h"
#include "base/clock.h"

namespace rarada::base::detail {

class TimerQueue;

struct ScheduledEntry {
  CallGate gate;
  std::function<void()> fn;
  std::pair<MonoTime, uint64_t> key;
  // Weak: a stopped handle may outlive its clock's queue.
  std::weak_ptr<TimerQueue> queue;

  // Runs the callback unless it was stopped first.
  void Run() {
    if (!gate.BeginRun()) return;
    fn();
    fn = nullptr;  // drop what the callback captured as soon as it is done
    gate.EndRun();
  }
};

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  ScheduledCall Add(MonoTime when, std::function<void()> fn) {
    ScheduledCall call;
    bool earliest = false;
    {
      std::lock_guard lock(mu);
      call = AddLocked(when, std::move(fn), &earliest);
    }
    added.notify_all();
    if (earliest) sooner.notify_all();
    return call;
  }

  // With mu held; notifies no one: for an owner that waits on the queue
  // with waits of its own. `earliest`, when given, tells whether the entry
  // is now due before every other one.
  ScheduledCall AddLocked(MonoTime when, std::function<void()> fn, bool* earliest = nullptr) {
    auto entry = std::make_shared<ScheduledEntry>();
    entry->fn = std::move(fn);
    entry->queue = weak_from_this();
    entry->key = {when, next_seq_++};
    auto placed = entries_.emplace(entry->key, entry).first;
    if (earliest) *earliest = placed == entries_.begin();
    return ScheduledCall(std::move(entry));
  }

  // Wakes no one: a thread waiting for the removed entry's due time finds
  // the queue as it is then, which costs no more than waking it now.
  void Remove(const ScheduledEntry& entry) {
    std::lock_guard lock(mu);
    entries_.erase(entry.key);
  }

  // With mu held: the earliest entry due at `now`, taken out of the queue.
  std::shared_ptr<ScheduledEntry> PopDueLocked(MonoTime now) {
    if (entries_.empty() || entries_.begin()->first.first > now) return nullptr;
    auto entry = std::move(entries_.begin()->second);
    entries_.erase(entries_.begin());
    return entry;
  }

  // With mu held.
  std::optional<MonoTime> NextDueLocked() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.begin()->first.first;
  }
  // With mu held: the due time of the earliest entry due after `t`.
  std::optional<MonoTime> NextDueAfterLocked(MonoTime t) const {
    auto it = entries_.upper_bound({t, UINT64_MAX});
    if (it == entries_.end()) return std::nullopt;
    return it->first.first;
  }
  size_t SizeLocked() const { return entries_.size(); }

  std::mutex mu;
  // Notified whenever an entry is added.
  std::condition_variable added;
  // Notified when an added entry is due before every other one, the only
  // time a thread sleeping until the earliest due time needs to wake early:
  // thousands of timers armed further out then cost it no wake-ups.
  std::condition_variable sooner;

 private:
  std::map<std::pair<MonoTime, uint64_t>, std::shared_ptr<ScheduledEntry>> entries_;
  uint64_t next_seq_ = 0;
};

}  // namespace rarada::base::detail
