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
    auto entry = std::make_shared<ScheduledEntry>();
    entry->fn = std::move(fn);
    entry->queue = weak_from_this();
    {
      std::lock_guard lock(mu);
      entry->key = {when, next_seq_++};
      entries_.emplace(entry->key, entry);
    }
    changed.notify_all();
    return ScheduledCall(std::move(entry));
  }

  void Remove(const ScheduledEntry& entry) {
    {
      std::lock_guard lock(mu);
      entries_.erase(entry.key);
    }
    changed.notify_all();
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
  size_t SizeLocked() const { return entries_.size(); }

  std::mutex mu;
  // Notified whenever an entry is added or removed.
  std::condition_variable changed;

 private:
  std::map<std::pair<MonoTime, uint64_t>, std::shared_ptr<ScheduledEntry>> entries_;
  uint64_t next_seq_ = 0;
};

}  // namespace rarada::base::detail
