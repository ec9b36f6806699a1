// A counting semaphore whose acquire ends with the context (the runner's
// slots of `agent.max_concurrent`).
#pragma once

#include <cstddef>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace rarada::base {

class Semaphore {
 public:
  // `n` places, n >= 1.
  explicit Semaphore(size_t n);

  // Takes a place, waiting for one; fails with the context's error when it
  // ends first (no place is then taken).
  Expected<void> Acquire(const Context& ctx);
  // Takes a place only when one is free now.
  bool TryAcquire();
  // Gives back a place taken by Acquire or TryAcquire.
  void Release();

  size_t Capacity() const { return places_.Cap(); }
  size_t InUse() const { return places_.Len(); }

 private:
  // A place is taken by putting a token in, given back by taking one out.
  Chan<char> places_;
};

}  // namespace rarada::base
