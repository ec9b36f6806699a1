// The kernel's futex wait and wake on a 32-bit word of this process, for
// the few waits that must not hand the woken thread a contended mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace rarada::base {

// Sleeps while `word` holds `expected`, until a FutexWake on it or
// `deadline` on the monotonic clock (none: no limit). Returns early now and
// then for no reason; false once the deadline has passed.
bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::optional<MonoTime> deadline);

// Wakes one thread asleep on `word`. Only the address reaches the kernel,
// so the word may already be gone: a wake then finds no one, or a sleeper
// of a later word there, which takes it for an early return.
void FutexWake(std::atomic<std::uint32_t>& word);
// Wakes every thread asleep on `word`; the same holds of a word that is gone.
void FutexWakeAll(std::atomic<std::uint32_t>& word);

}  // namespace rarada::base
