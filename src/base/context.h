// Contexts: cancellation, deadlines and request-scoped values that flow down
// one tree of work. A Context is a cheap copyable handle; a context ends when
// it is cancelled, when its deadline passes on its clock, or when its parent
// ends. Ending a child never ends its parent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/select.h"
#include "base/wake.h"

namespace rarada::base {

class Clock;

// "context canceled": the context was cancelled (or its parent was).
const Error& ErrCanceled();
// "context deadline exceeded": the context's deadline passed.
const Error& ErrDeadlineExceeded();

namespace detail {
class ContextNode;
struct ValueNode;
struct AfterFuncEntry;
struct ContextAccess;
}  // namespace detail

// Unregisters a function registered with Context::AfterFunc. Destroying the
// handle stops it too, so a callback never outlives the scope that set it up.
class [[nodiscard]] AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(AfterFuncHandle&&) noexcept = default;
  AfterFuncHandle& operator=(AfterFuncHandle&& other) noexcept;
  AfterFuncHandle(const AfterFuncHandle&) = delete;
  AfterFuncHandle& operator=(const AfterFuncHandle&) = delete;
  ~AfterFuncHandle() { Stop(); }

  // True when this call kept the function from running. When the function is
  // already running on another thread, waits for it to return (and gives
  // false); called from inside the function itself, gives false at once.
  bool Stop();

 private:
  friend class Context;
  explicit AfterFuncHandle(std::shared_ptr<detail::AfterFuncEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<detail::AfterFuncEntry> entry_;
};

class Context {
 public:
  // The background context: never ends, no deadline, no values, the system clock.
  Context();

  // True once the context has ended (the non-blocking check).
  bool Done() const;
  // Blocks until the context ends, or (with a timeout, in real time) until
  // the timeout passes; true when the context has ended.
  bool Wait(std::optional<Duration> timeout = std::nullopt) const;
  // Empty while the context lives; ErrCanceled() or ErrDeadlineExceeded() after.
  Error Err() const;
  // The earliest deadline on this context's chain, on the clock's monotonic
  // scale (Clock::MonoNow), if any.
  std::optional<MonoTime> Deadline() const;
  // The clock whose time drives this context's deadlines; children made
  // without a clock of their own inherit it.
  Clock& GetClock() const;

  // Runs `fn` once when the context ends: on the thread that ends it (the one
  // calling cancel, or the clock's timer thread for a deadline), or at once on
  // this thread when the context has already ended. `fn` must be quick and
  // must not wait for the context's canceller.
  AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  // A descriptor that becomes readable when the context ends and stays so,
  // for long-lived poll()-based waiters that want one stable descriptor.
  // Made on first use (costing a descriptor per context: a wait for one
  // run takes a ContextWait instead); owned by the context (valid while any
  // handle to it lives); never read it.
  Expected<int> Fd() const;

  // The value of type T carried by this context or an ancestor; null if none.
  template <class T>
  std::shared_ptr<T> Value() const {
    return std::static_pointer_cast<T>(FindValue(typeid(T)));
  }

 private:
  friend struct detail::ContextAccess;
  template <class T>
  friend Context WithValue(const Context& parent, std::shared_ptr<T> value);

  Context(std::shared_ptr<detail::ContextNode> node, std::shared_ptr<const detail::ValueNode> values)
      : node_(std::move(node)), values_(std::move(values)) {}
  std::shared_ptr<void> FindValue(const std::type_info& type) const;
  Context AddValue(const std::type_info& type, std::shared_ptr<void> value) const;

  std::shared_ptr<detail::ContextNode> node_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// Registers a waker with a context for one wait: the context's end signals
// it (at once when the context has ended already, so an end between the
// registration and the poll is never missed). When every deadline on the
// chain is on one clock whose time is the kernel's steady time (the system
// clock), none is armed: the waiter's poll must end at Until() itself,
// which spares the clock's timer thread a call armed and called off for
// every wait. On any other clock (a test's) the deadlines' calls are armed
// and signal the waker. A context that can never end keeps no registration.
class [[nodiscard]] ContextWake {
 public:
  ContextWake(const Context& ctx, Waker& waker);
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;
  // Once it returns, the context's end no longer touches the waker.
  ~ContextWake();

  // The steady time at which the waiter's poll must end to see the
  // context's deadline; none when its deadlines are armed (or it has none).
  std::optional<MonoTime> Until() const { return until_; }

 private:
  std::shared_ptr<detail::ContextNode> node_;
  Waker& waker_;
  std::optional<MonoTime> until_;
};

// A poll()-based wait for a context's end beside other descriptors: this
// thread's waker, lent for the wait's length and registered with the
// context. Make it on the waiting thread, where it ends too; `ctx` must
// outlive it. Every poll of the wait must end by Until().
class [[nodiscard]] ContextWait {
 public:
  explicit ContextWait(const Context& ctx) : ctx_(ctx) {}
  explicit ContextWait(Context&&) = delete;  // it keeps a reference
  ContextWait(const ContextWait&) = delete;
  ContextWait& operator=(const ContextWait&) = delete;

  // The waker (lent and registered at the first call); others that the
  // wait is for may signal it too (WakeSlot), and the waiter then Clears it.
  Expected<Waker*> Get();
  // Its descriptor, to poll for POLLIN.
  Expected<int> Fd();
  // ContextWake::Until of the registration (none before the first Get).
  std::optional<MonoTime> Until() const { return wake_ ? wake_->Until() : std::nullopt; }

 private:
  const Context& ctx_;
  WakerLease lease_;                   // outlives the registration
  std::optional<ContextWake> wake_;
};

// The poll() timeout, in milliseconds, of a wait that ends at `until` (none:
// no end of its own) or after `timeout_ms` (negative: never), whichever
// comes first; rounded up, so that the poll does not return before `until`.
int PollTimeoutMs(std::optional<MonoTime> until, int timeout_ms = -1);

// Cancels its context (and every context below it) with ErrCanceled().
// Calling it again does nothing. Copies cancel the same context. It holds
// the context itself, so a context made with one costs no allocation for
// it; a default-made one is empty and does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return node_ != nullptr; }

 private:
  friend struct detail::ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

Context Background();

// A child that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends with ErrDeadlineExceeded() when `clock`'s monotonic
// time reaches `deadline` (the parent's clock when none is given).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline, Clock& clock);
// WithDeadline at clock.MonoNow() + timeout.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock);

// A context like `parent` that carries `value` under its type T (the HTTP
// client's request-trace hooks ride this way). A nearer value of the same
// type hides a farther one.
template <class T>
Context WithValue(const Context& parent, std::shared_ptr<T> value) {
  return parent.AddValue(typeid(T), std::static_pointer_cast<void>(
                                        std::const_pointer_cast<std::remove_const_t<T>>(std::move(value))));
}

// The value of type T in `ctx`, or null. (A member, not a free Value<T>,
// which would hide the class base::Value.)
template <class T>
std::shared_ptr<T> ValueOf(const Context& ctx) {
  return ctx.Value<T>();
}

// A Select case that fires once `ctx` has ended.
SelectCase DoneCase(const Context& ctx);

namespace detail {
// The done case as a plain object, for blocking operations that select on
// the stack without allocating (Chan::Send, Chan::Recv).
class ContextDoneCase final : public CaseImpl {
 public:
  explicit ContextDoneCase(const Context& ctx);
  ~ContextDoneCase() override;
  SelectSource* Source() override;
  bool TryLocked() override;
  void ParkLocked(Waiter* waiter, size_t index) override;
  void UnparkLocked(Waiter* waiter) override;

 private:
  std::shared_ptr<ContextNode> node_;
};

// How many live children `ctx` still lists (for tests of child release).
size_t ContextChildCount(const Context& ctx);
}  // namespace detail

}  // namespace rarada::base
