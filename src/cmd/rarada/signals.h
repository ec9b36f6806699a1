// SIGINT and SIGTERM as the agent takes them: blocked in every thread from
// the start of the process, and read by one thread that ends a context, so
// no task is ever interrupted inside a system call and the agent's stop is
// an ordinary cancellation.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace rarada::cmd {

// Blocks SIGINT and SIGTERM in the calling thread; every thread started
// from it afterwards inherits the block. main() calls it before anything
// else.
base::Expected<void> BlockStopSignals();

// Unblocks them in the calling thread, so that they have their default
// effect again: a command that does not take them itself is ended by them.
void UnblockStopSignals();

// A context that ends on the first SIGINT or SIGTERM the process gets.
class SignalContext {
 public:
  // Blocks the two signals in the calling thread (so the thread that calls
  // this and every thread it starts later leave them to the signal thread)
  // and starts the signal thread.
  static base::Expected<std::unique_ptr<SignalContext>> Start(const base::Context& parent);

  ~SignalContext() { Release(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& Ctx() const { return ctx_; }

  // True once the signal thread took a SIGINT or SIGTERM. After Release it
  // is final: a signal that comes later has its default effect instead.
  bool Signalled() const { return signalled_.load(); }

  // Ends the context, stops the signal thread and unblocks the signals in
  // the calling thread: a later SIGINT or SIGTERM has its default effect.
  // Called again, does nothing.
  void Release();

 private:
  SignalContext(base::Context ctx, base::CancelFunc cancel, base::UniqueFd signals, base::UniqueFd wake);
  void Watch();

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::UniqueFd signals_;  // signalfd for SIGINT and SIGTERM
  base::UniqueFd wake_;     // eventfd that tells the thread to stop
  std::jthread thread_;
  std::atomic<bool> signalled_{false};
  bool released_ = false;
};

}  // namespace rarada::cmd
