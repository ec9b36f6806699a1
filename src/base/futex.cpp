#include "base/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

namespace rarada::base {

namespace {

long Futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* deadline) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::optional<MonoTime> deadline) {
  if (!deadline) {
    (void)Futex(word, FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr);
    return true;
  }
  // The steady clock is the monotonic one, on which a bitset wait takes an
  // absolute time.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
  if (ns < 0) ns = 0;
  timespec at{.tv_sec = static_cast<time_t>(ns / 1'000'000'000), .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
  return !(Futex(word, FUTEX_WAIT_BITSET_PRIVATE, expected, &at) != 0 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<std::uint32_t>& word) { (void)Futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr); }

void FutexWakeAll(std::atomic<std::uint32_t>& word) {
  (void)Futex(word, FUTEX_WAKE_PRIVATE, std::numeric_limits<int>::max(), nullptr);
}

}  // namespace rarada::base
