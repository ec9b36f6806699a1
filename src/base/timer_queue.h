// Internal: the calls scheduled on one clock, ordered by due time (and by
// scheduling order among equal times). The system clock drains its own from
// its timer thread, the fake clock from Advance; a queue a clock made for
// an owner (Clock::NewCallQueue) is drained by that owner's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/call_gate.h"
#include "base/clock.h"
#include "base/futex.h"

namespace rarada::base::detail {

class TimerQueue;

struct ScheduledEntry {
  CallGate gate;
  std::function<void()> fn;
  std::pair<MonoTime, uint64_t> key;
  // Weak: a stopped handle may outlive its clock's queue.
  std::weak_ptr<TimerQueue> queue;
  // Whose call it is, for an owner that tells its own calls from others';
  // never dereferenced.
  const void* owner = nullptr;
  // Set when the queue's owner puts the entry back by itself after a run
  // that asked for it (ScheduledCall::Again); then `again`, touched only by
  // the running thread, holds the next due time.
  bool reusable = false;
  std::optional<MonoTime> again;

  // Runs the callback unless it was stopped first.
  void Run() {
    if (!gate.BeginRun()) return;
    fn();
    fn = nullptr;  // drop what the callback captured as soon as it is done
    gate.EndRun();
  }

  // As Run, for a reusable entry; true when the callback asked to run once
  // more: the run then stays open until Reopen (put back) or Finish.
  bool RunOnce() {
    if (!gate.BeginRun()) return false;
    fn();
    if (again) return true;
    fn = nullptr;
    gate.EndRun();
    return false;
  }
  void Reopen() {
    again.reset();
    gate.Reopen();
  }
  void Finish() {
    again.reset();
    fn = nullptr;
    gate.EndRun();
  }
};

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  // `added_signal`: bumped and woken at every add, for a clock that lets
  // a test wait for calls to be armed; none elsewhere.
  explicit TimerQueue(std::shared_ptr<std::atomic<std::uint32_t>> added_signal = nullptr)
      : added_signal_(std::move(added_signal)) {}

  ScheduledCall Add(MonoTime when, std::function<void()> fn) {
    ScheduledCall call;
    bool sooner_than_the_sleeper = false;
    {
      std::lock_guard lock(mu);
      call = AddLocked(when, std::move(fn));
      sooner_than_the_sleeper = when < sleeping_until;
    }
    if (sooner_than_the_sleeper) sooner.notify_all();
    return call;
  }

  // With mu held; notifies no one: for an owner that waits on the queue
  // with waits of its own.
  ScheduledCall AddLocked(MonoTime when, std::function<void()> fn, const void* owner = nullptr,
                          bool reusable = false) {
    auto entry = std::make_shared<ScheduledEntry>();
    entry->fn = std::move(fn);
    entry->owner = owner;
    entry->reusable = reusable;
    entry->queue = weak_from_this();
    entry->key = {when, next_seq_++};
    entries_.emplace(entry->key, entry);
    if (added_signal_) {
      added_signal_->fetch_add(1, std::memory_order_release);
      FutexWakeAll(*added_signal_);
    }
    return ScheduledCall(std::move(entry));
  }

  // Wakes no one: a thread waiting for the removed entry's due time finds
  // the queue as it is then, which costs no more than waking it now.
  void Remove(const ScheduledEntry& entry) {
    {
      std::lock_guard lock(mu);
      entries_.erase(entry.key);
    }
    settled.notify_all();  // a due call stopped is one less to wait for
  }

  // With mu held: the earliest entry due at `now`, taken out of the queue.
  std::shared_ptr<ScheduledEntry> PopDueLocked(MonoTime now) {
    if (entries_.empty() || entries_.begin()->first.first > now) return nullptr;
    auto entry = std::move(entries_.begin()->second);
    entries_.erase(entries_.begin());
    return entry;
  }

  using Node = std::map<std::pair<MonoTime, uint64_t>, std::shared_ptr<ScheduledEntry>>::node_type;
  // With mu held, for the owner of a queue its threads drain: as
  // PopDueLocked, the entry in its node, which ReinsertLocked can put back
  // without allocating. The entry is in hand until SettleLocked.
  Node ExtractDueLocked(MonoTime now) {
    if (entries_.empty() || entries_.begin()->first.first > now) return {};
    ++in_hand_;
    return entries_.extract(entries_.begin());
  }
  // With mu held: an entry ExtractDueLocked gave is run, and put back or done.
  void SettleLocked() {
    if (--in_hand_ == 0) settled.notify_all();
  }
  // With mu held: the owner takes none of its due entries any more.
  void CloseLocked() {
    closed_ = true;
    settled.notify_all();
  }
  bool ClosedLocked() const { return closed_; }
  // With mu held: true once nothing due at `now` waits to be taken or is in
  // hand, or the owner has closed the queue.
  bool SettledLocked(MonoTime now) const {
    return closed_ || (in_hand_ == 0 && (entries_.empty() || entries_.begin()->first.first > now));
  }
  // With mu held: the node's entry due again at `when`, after the entries
  // already due then.
  void ReinsertLocked(Node node, MonoTime when) {
    node.key() = {when, next_seq_++};
    node.mapped()->key = node.key();
    entries_.insert(std::move(node));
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
  // With mu held: the due time of the earliest entry not of `owner`.
  std::optional<MonoTime> NextDueNotOfLocked(const void* owner) const {
    for (const auto& [key, entry] : entries_) {
      if (entry->owner != owner) return key.first;
    }
    return std::nullopt;
  }
  size_t SizeLocked() const { return entries_.size(); }

  std::mutex mu;
  // Notified when the last entry in hand is settled, a due entry is
  // removed, or the queue is closed.
  std::condition_variable settled;
  // Notified when an added entry is due before `sleeping_until`, the only
  // time the thread sleeping on the queue needs to wake early: thousands of
  // timers armed further out then cost it no wake-ups, and nor does a timer
  // armed after its earlier neighbour was stopped, as the sleeper wakes for
  // that one's time anyway.
  std::condition_variable sooner;
  // Guarded by mu: when the thread draining the queue next looks at it of
  // its own accord; the far past while it is awake (or not there), as it
  // then looks before it sleeps.
  MonoTime sleeping_until = MonoTime::min();

 private:
  std::map<std::pair<MonoTime, uint64_t>, std::shared_ptr<ScheduledEntry>> entries_;
  uint64_t next_seq_ = 0;
  std::size_t in_hand_ = 0;
  bool closed_ = false;
  const std::shared_ptr<std::atomic<std::uint32_t>> added_signal_;
};

}  // namespace rarada::base::detail
