#include "base/wake.h"

namespace rarada::base {

Expected<std::unique_ptr<Waker>> Waker::New() {
  Expected<UniqueFd> fd = NewEventFd();
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<Waker>(new Waker(std::move(*fd)));
}

void Waker::Signal() {
  std::lock_guard lock(mu_);
  if (written_) return;
  // Written under the lock, so a Clear never sees the flag without the
  // counter behind it.
  written_ = SignalEventFd(fd_.get()).has_value();
}

void Waker::Clear() {
  std::lock_guard lock(mu_);
  if (!written_) return;
  (void)DrainEventFd(fd_.get());
  written_ = false;
}

bool Waker::Signalled() {
  std::lock_guard lock(mu_);
  return written_;
}

namespace {

// This thread's waker and whether a lease has it now. `thread_waker_gone`
// (trivially destructible, so readable to the thread's very end) tells a
// lease taken in a later thread-exit destructor to use a waker of its own.
struct ThreadWaker {
  std::unique_ptr<Waker> waker;
  bool lent = false;
  ~ThreadWaker();
};

thread_local bool thread_waker_gone = false;
thread_local ThreadWaker thread_waker;

ThreadWaker::~ThreadWaker() { thread_waker_gone = true; }

}  // namespace

Expected<Waker*> WakerLease::Get() {
  if (waker_ != nullptr) return waker_;
  if (!thread_waker_gone && !thread_waker.lent) {
    if (!thread_waker.waker) {
      Expected<std::unique_ptr<Waker>> made = Waker::New();
      if (!made) return Fail(made.error());
      thread_waker.waker = std::move(*made);
    }
    thread_waker.lent = true;
    waker_ = thread_waker.waker.get();
    return waker_;
  }
  Expected<std::unique_ptr<Waker>> made = Waker::New();
  if (!made) return Fail(made.error());
  own_ = std::move(*made);
  waker_ = own_.get();
  return waker_;
}

WakerLease::~WakerLease() {
  if (waker_ == nullptr || own_ || thread_waker_gone) return;
  // No source holds it anymore, so whatever it still holds is stale.
  waker_->Clear();
  thread_waker.lent = false;
}

void WakeSlot::Set(Waker* waker) {
  std::lock_guard lock(mu_);
  waker_ = waker;
}

void WakeSlot::Signal() {
  std::lock_guard lock(mu_);
  if (waker_ != nullptr) waker_->Signal();
}

}  // namespace rarada::base
