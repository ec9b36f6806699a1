#include "base/semaphore.h"

namespace rarada::base {

Semaphore::Semaphore(size_t n) : places_(n) {}

Expected<void> Semaphore::Acquire(const Context& ctx) { return places_.Send(ctx, 0); }

bool Semaphore::TryAcquire() { return places_.TrySend(0); }

void Semaphore::Release() { (void)places_.TryRecv(); }

}  // namespace rarada::base
