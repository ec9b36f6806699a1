#include "base/select.h"

#include <algorithm>

#include "base/chan.h"
#include "base/futex.h"
#include "base/small_vector.h"

namespace rarada::base {

const Error& ErrChanClosed() {
  static const Error err = Error::New("channel closed");
  return err;
}

namespace detail {

namespace {

constexpr std::uint32_t kRunning = 0;
constexpr std::uint32_t kWoken = 1;
constexpr std::uint32_t kAsleep = 2;

}  // namespace

// A futex word rather than a mutex and condition variable: the woken thread
// then never wakes only to block on the waker's lock, and a waiter that is
// still running when woken costs no system call at all.
void Waiter::Wake() {
  // Taken first: the waiter may be gone once the exchange is seen.
  std::atomic<std::uint32_t>& word = state_;
  if (word.exchange(kWoken, std::memory_order_acq_rel) == kAsleep) FutexWake(word);
}

size_t Waiter::WaitFired() {
  std::uint32_t seen = kRunning;
  if (state_.compare_exchange_strong(seen, kAsleep, std::memory_order_acq_rel)) {
    while (state_.load(std::memory_order_acquire) != kWoken) (void)FutexWait(state_, kAsleep, std::nullopt);
  }
  return static_cast<size_t>(fired_.load(std::memory_order_acquire));
}

namespace {

// Every source mutex of one select, deduplicated and in address order, so
// that two selects over overlapping sources always lock them alike.
class SourceLocks {
 public:
  explicit SourceLocks(std::span<CaseImpl* const> cases) {
    for (CaseImpl* c : cases) {
      if (SelectSource* s = c->Source()) mutexes_.push_back(&s->mu);
    }
    std::sort(mutexes_.begin(), mutexes_.end());
    mutexes_.resize(static_cast<std::size_t>(std::unique(mutexes_.begin(), mutexes_.end()) - mutexes_.begin()));
  }
  void Lock() {
    for (std::mutex* m : mutexes_) m->lock();
  }
  void Unlock() {
    for (std::size_t i = mutexes_.size(); i > 0; --i) mutexes_[i - 1]->unlock();
  }

 private:
  // On the stack for the cases a select mostly has: a long-lived loop (the
  // publish task's) selects once per event.
  SmallVector<std::mutex*, 8> mutexes_;
};

}  // namespace

size_t RunSelect(std::span<CaseImpl* const> cases, bool block) {
  SourceLocks locks(cases);
  locks.Lock();
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i]->Source() && cases[i]->TryLocked()) {
      locks.Unlock();
      return i;
    }
  }
  if (!block) {
    locks.Unlock();
    return cases.size();
  }
  Waiter waiter;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i]->Source()) cases[i]->ParkLocked(&waiter, i);
  }
  locks.Unlock();
  // With no source at all nothing can ever fire: this blocks for good, as a
  // select over nothing does.
  size_t fired = waiter.WaitFired();
  // Withdraw from every other source before the waiter goes away. The winner
  // already took the fired case's slot out, so that case's source (whose
  // lock the winner may still hold) is left alone; another case on the same
  // source still takes its lock, which also waits for the winner to be done.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i == fired) continue;
    if (SelectSource* s = cases[i]->Source()) {
      std::lock_guard lock(s->mu);
      cases[i]->UnparkLocked(&waiter);
    }
  }
  return fired;
}

}  // namespace detail

namespace {
size_t RunCases(std::span<SelectCase> cases, bool block) {
  SmallVector<detail::CaseImpl*, 8> impls;
  for (SelectCase& c : cases) impls.push_back(c.impl());
  return detail::RunSelect(std::span<detail::CaseImpl* const>(impls.data(), impls.size()), block);
}
}  // namespace

size_t Select(std::span<SelectCase> cases) { return RunCases(cases, true); }

std::optional<size_t> TrySelect(std::span<SelectCase> cases) {
  size_t n = RunCases(cases, false);
  if (n == cases.size()) return std::nullopt;
  return n;
}

}  // namespace rarada::base
