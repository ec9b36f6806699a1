#include "runner/sleeper.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace rarada::runner {

namespace {

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* deadline) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void Sleeper::Sleep(std::optional<base::MonoTime> deadline) {
  timespec at{};
  if (deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns < 0) ns = 0;
    at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  // The monotonic clock is the steady clock's; a bitset wait takes an
  // absolute time on it.
  while (state_.load(std::memory_order_acquire) == kAsleep) {
    long rc = Futex(&state_, FUTEX_WAIT_BITSET_PRIVATE, kAsleep, deadline ? &at : nullptr);
    if (rc != 0 && errno == ETIMEDOUT) break;
  }
  // A waker that comes later then finds it awake and stays out of the kernel.
  state_.store(kAwake, std::memory_order_release);
}

void Sleeper::Wake() {
  if (state_.exchange(kAwake, std::memory_order_acq_rel) == kAsleep) {
    (void)Futex(&state_, FUTEX_WAKE_PRIVATE, 1, nullptr);
  }
}

}  // namespace rarada::runner
