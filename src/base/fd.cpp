#include "base/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace rarada::base {

Error ErrnoError(std::string_view op, int errnum) {
  char buf[256];
  // The GNU strerror_r gives a pointer that may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error::Typed(fmt::format("{}: {}", op, text), SysErrno{errnum});
}

int ErrnoOf(const Error& err) {
  const auto* sys = As<SysErrno>(err);
  return sys ? sys->value : 0;
}

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (old >= 0) ::close(old);
}

Expected<PipeFds> Pipe(int extra_flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return Fail(ErrnoError("pipe2", errno));
  return PipeFds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Expected<UniqueFd> NewEventFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError("eventfd", errno));
  return UniqueFd(fd);
}

Expected<void> SignalEventFd(int fd) {
  uint64_t one = 1;
  for (;;) {
    if (::write(fd, &one, sizeof one) == sizeof one) return {};
    if (errno == EINTR) continue;
    // EAGAIN: the counter is at its maximum, so the fd is readable already.
    if (errno == EAGAIN) return {};
    return Fail(ErrnoError("eventfd write", errno));
  }
}

bool DrainEventFd(int fd) {
  uint64_t value = 0;
  for (;;) {
    if (::read(fd, &value, sizeof value) == sizeof value) return value != 0;
    if (errno == EINTR) continue;
    return false;
  }
}

}  // namespace rarada::base
