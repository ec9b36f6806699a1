// File descriptors owned by RAII handles, the pipe and eventfd helpers that
// hand them out (always O_CLOEXEC, so no child inherits them by accident),
// and the error value of a failed system call.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace rarada::base {

// The errno of a failed system call, carried as the typed payload of its
// error so callers can test it: `if (auto* e = As<SysErrno>(err); e && e->value == ENOENT)`.
struct SysErrno {
  int value = 0;
  std::string call{};  // the system call, where the error names one ("connect")
};

// "<op>: <strerror text>" with SysErrno{errnum} as payload.
Error ErrnoError(std::string_view op, int errnum);

// The errno behind `err` (its SysErrno anywhere in the chain), or 0.
int ErrnoOf(const Error& err);

// Owns one file descriptor and closes it when destroyed or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

// pipe2(O_CLOEXEC | extra_flags); pass O_NONBLOCK for poll-driven ends.
Expected<PipeFds> Pipe(int extra_flags = 0);

// A non-blocking, close-on-exec eventfd starting at zero.
Expected<UniqueFd> NewEventFd();
// Adds one to the eventfd's counter, which makes it readable (and keeps it
// so until someone reads it).
Expected<void> SignalEventFd(int fd);
// Reads the counter back to zero; true when it was signalled.
bool DrainEventFd(int fd);

}  // namespace rarada::base
