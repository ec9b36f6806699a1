#include "cmd/rarada/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace rarada::cmd {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

base::Expected<void> BlockStopSignals() {
  const sigset_t set = StopSignals();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return base::Fail(base::ErrnoError("block signals", err));
  }
  return {};
}

void UnblockStopSignals() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

base::Expected<std::unique_ptr<SignalContext>> SignalContext::Start(const base::Context& parent) {
  if (auto blocked = BlockStopSignals(); !blocked) return base::Fail(blocked.error());
  const sigset_t set = StopSignals();
  base::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return base::Fail(base::ErrnoError("signalfd", errno));
  auto wake = base::NewEventFd();
  if (!wake) return base::Fail(wake.error());
  auto [ctx, cancel] = base::WithCancel(parent);
  std::unique_ptr<SignalContext> sc(
      new SignalContext(std::move(ctx), std::move(cancel), std::move(signals), std::move(*wake)));
  sc->thread_ = std::jthread([raw = sc.get()] { raw->Watch(); });
  return sc;
}

SignalContext::SignalContext(base::Context ctx, base::CancelFunc cancel, base::UniqueFd signals,
                             base::UniqueFd wake)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), signals_(std::move(signals)), wake_(std::move(wake)) {}

void SignalContext::Watch() {
  // Keeps taking the signals until released, so that a second one during
  // the orderly stop neither kills the process nor stays pending to kill
  // it the moment the signals are unblocked.
  for (;;) {
    pollfd fds[2] = {{.fd = signals_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Without a working poll no signal can be taken; stopping the agent
      // is the only safe answer.
      cancel_();
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        signalled_.store(true);
        cancel_();
      }
    }
  }
}

void SignalContext::Release() {
  if (released_) return;
  released_ = true;
  cancel_();
  (void)base::SignalEventFd(wake_.get());
  if (thread_.joinable()) thread_.join();
  UnblockStopSignals();
}

}  // namespace rarada::cmd
