// Wake descriptors for poll()-based waits. A waiting thread polls one
// descriptor beside its sockets; whatever it waits for (a context's end, a
// moved deadline, an answer from another thread) signals it only while the
// wait has it registered. Each thread keeps one and lends it to its waits
// in turn, so a wait that nothing interrupts costs no system call for it.
#pragma once

#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/fd.h"

namespace rarada::base {

class Waker {
 public:
  static Expected<std::unique_ptr<Waker>> New();

  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // The descriptor to poll for POLLIN; never read it, call Clear.
  int fd() const { return fd_.get(); }
  // Makes the descriptor readable; it stays so until Clear. Safe from any
  // thread; a second signal before the Clear writes nothing.
  void Signal();
  // Empties the descriptor (a system call only when it was signalled), so
  // that the next poll blocks again; whoever signals after this writes anew.
  // A waiter clears first and then looks at what it waits for.
  void Clear();
  // True when signalled since the last Clear.
  bool Signalled();

 private:
  explicit Waker(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  std::mutex mu_;
  bool written_ = false;  // guarded by mu_; true exactly while fd_ is readable
};

// Lends the calling thread's waker to one wait (made at the thread's first
// wait, kept until the thread exits) and takes it back emptied. A wait that
// begins inside another on the same thread gets a waker of its own for its
// length, so neither can eat the other's signal. Stays on its thread.
class [[nodiscard]] WakerLease {
 public:
  WakerLease() = default;
  WakerLease(const WakerLease&) = delete;
  WakerLease& operator=(const WakerLease&) = delete;
  ~WakerLease();

  // The lent waker, taken at the first call. Nothing may still have it
  // registered when the lease ends.
  Expected<Waker*> Get();

 private:
  Waker* waker_ = nullptr;
  std::unique_ptr<Waker> own_;  // a wait inside a wait: not the thread's
};

// One waker at a time that a source (a connection's moving deadline) pokes
// while a wait has it set. Set and Signal are safe from any thread; once Set
// (to another or to none) returns, the old waker is not signalled anymore.
class WakeSlot {
 public:
  void Set(Waker* waker);
  void Signal();

 private:
  std::mutex mu_;
  Waker* waker_ = nullptr;  // guarded by mu_
};

// Sets a slot for one wait and empties it again at scope end.
class [[nodiscard]] WakeSlotScope {
 public:
  WakeSlotScope(WakeSlot& slot, Waker& waker) : slot_(slot) { slot_.Set(&waker); }
  WakeSlotScope(const WakeSlotScope&) = delete;
  WakeSlotScope& operator=(const WakeSlotScope&) = delete;
  ~WakeSlotScope() { slot_.Set(nullptr); }

 private:
  WakeSlot& slot_;
};

}  // namespace rarada::base
