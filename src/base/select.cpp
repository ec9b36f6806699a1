#include "base/select.h"

#include <algorithm>
#include <vector>

#include "base/chan.h"
#include "base/futex.h"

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
    mutexes_.reserve(cases.size());
    for (CaseImpl* c : cases) {
      if (SelectSource* s = c->Source()) mutexes_.push_back(&s->mu);
    }
    std::sort(mutexes_.begin(), mutexes_.end());
    mutexes_.erase(std::unique(mutexes_.begin(), mutexes_.end()), mutexes_.end());
  }
  bool empty() const { return mutexes_.empty(); }
  void Lock() {
    for (std::mutex* m : mutexes_) m->lock();
  }
  void Unlock() {
    for (auto it = mutexes_.rbegin(); it != mutexes_.rend(); ++it) (*it)->unlock();
  }

 private:
  std::vector<std::mutex*> mutexes_;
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
std::vector<detail::CaseImpl*> Impls(std::span<SelectCase> cases) {
  std::vector<detail::CaseImpl*> impls;
  impls.reserve(cases.size());
  for (SelectCase& c : cases) impls.push_back(c.impl());
  return impls;
}
}  // namespace

size_t Select(std::span<SelectCase> cases) { return detail::RunSelect(Impls(cases), true); }

std::optional<size_t> TrySelect(std::span<SelectCase> cases) {
  size_t n = detail::RunSelect(Impls(cases), false);
  if (n == cases.size()) return std::nullopt;
  return n;
}

}  // namespace rarada::base
