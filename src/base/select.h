// Select: wait until the first of several cases can go ahead (a channel
// receive or send, the end of a context, a timer) and carry out exactly that
// one. Cases that were not chosen are withdrawn untouched: no value is taken
// from their channel and no offered value counts as delivered.
//
//   std::optional<Job> job;
//   switch (base::Select(base::RecvCase(jobs, job), base::DoneCase(ctx), base::RecvCase(timer.C()))) {
//     case 0: ...  // job holds the value, or nullopt when `jobs` was closed
//     case 1: ...  // ctx ended
//     case 2: ...  // timer fired
//   }
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>

namespace rarada::base {

namespace detail {

// One blocked Select (or blocking channel operation). The first party that
// claims it decides which case fired; every other party must leave it alone.
class Waiter {
 public:
  // True when this call decided that case `index` fired.
  bool Claim(size_t index) {
    ptrdiff_t expected = -1;
    return fired_.compare_exchange_strong(expected, static_cast<ptrdiff_t>(index),
                                          std::memory_order_acq_rel);
  }
  // Called by the party that won Claim once its transfer is complete. The
  // waiter may return (and be gone) the moment this begins, so it holds no
  // lock the woken thread would block on at once.
  void Wake();
  // Blocks until Wake; gives the fired case.
  size_t WaitFired();

 private:
  std::atomic<ptrdiff_t> fired_{-1};
  std::atomic<std::uint32_t> state_{0};  // running, woken, or asleep in the kernel
};

// Something a Select can wait on: it guards its state with `mu`, which Select
// takes (in address order, with every other source of the same Select)
// while it looks for a ready case and while it parks or withdraws its waiter.
class SelectSource {
 public:
  std::mutex mu;

 protected:
  ~SelectSource() = default;
};

// One case of a Select, implemented by the source's owner.
class CaseImpl {
 public:
  virtual ~CaseImpl() = default;
  // The source to lock; null for a case that can never fire (the done case
  // of a context that cannot end), which Select then leaves out.
  virtual SelectSource* Source() = 0;
  // With Source()->mu held: carries the case out now if it can. Nothing of
  // this Select is parked yet, so only counterparts' waiters get claimed.
  virtual bool TryLocked() = 0;
  // With Source()->mu held: parks `waiter` for this case as case `index`.
  virtual void ParkLocked(Waiter* waiter, size_t index) = 0;
  // With Source()->mu held: withdraws `waiter` if it is still parked here.
  virtual void UnparkLocked(Waiter* waiter) = 0;
};

// Runs a select over `cases`: the index of the case that fired, or, when
// `block` is false and no case is ready, cases.size().
size_t RunSelect(std::span<CaseImpl* const> cases, bool block);

}  // namespace detail

// A type-erased case for Select; made by RecvCase, SendCase, DoneCase.
class SelectCase {
 public:
  explicit SelectCase(std::unique_ptr<detail::CaseImpl> impl) : impl_(std::move(impl)) {}
  detail::CaseImpl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<detail::CaseImpl> impl_;
};

// Blocks until one case fires; gives its index (argument position). When
// several are ready, the first in argument order fires: list the case that
// must win a tie (often the context's) first.
template <class... Cases>
  requires(std::is_same_v<std::remove_cvref_t<Cases>, SelectCase> && ...)
size_t Select(Cases&&... cases) {
  detail::CaseImpl* const impls[] = {cases.impl()...};
  return detail::RunSelect(impls, true);
}

// Fires a case that is ready now, if any (Go's select with a default).
template <class... Cases>
  requires(std::is_same_v<std::remove_cvref_t<Cases>, SelectCase> && ...)
std::optional<size_t> TrySelect(Cases&&... cases) {
  detail::CaseImpl* const impls[] = {cases.impl()...};
  size_t n = detail::RunSelect(impls, false);
  if (n == sizeof...(Cases)) return std::nullopt;
  return n;
}

// The same over a set of cases built at run time.
size_t Select(std::span<SelectCase> cases);
std::optional<size_t> TrySelect(std::span<SelectCase> cases);

}  // namespace rarada::base
