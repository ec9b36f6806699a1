// The threads that run blocking name lookups. getaddrinfo cannot be
// interrupted, so a caller whose context ends walks away from a lookup that
// goes on; the pool keeps such lookups, however many pile up in a resolver
// outage, to a fixed number of threads and a fixed queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rarada::net {

// A resolver outage makes every lookup wait out its full time; these keep a
// box with many checks to a handful of threads, while normal lookups, which
// return in milliseconds, never meet the bound.
inline constexpr std::size_t kLookupWorkers = 8;
inline constexpr std::size_t kLookupQueued = 32;

class LookupPool {
 public:
  // Up to `workers` threads, started as lookups arrive and kept; up to
  // `queued` lookups wait for a free one.
  LookupPool(std::size_t workers, std::size_t queued);
  // Waits for the lookups that are running; queued ones are dropped.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Hands `job` to a worker; false, with nothing run, when every worker is
  // busy and the queue is full.
  bool TrySubmit(std::function<void()> job);

 private:
  void Work(const std::stop_token& stop);

  const std::size_t max_workers_;
  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;  // workers waiting for a job
  std::size_t busy_ = 0;  // jobs running
  std::vector<std::jthread> workers_;
};

// The pool every PlainNetwork that uses the system resolver shares, so the
// bound holds for the whole process. Never destroyed.
LookupPool& SystemLookupPool();

}  // namespace rarada::net
