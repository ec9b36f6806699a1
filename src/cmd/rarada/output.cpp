#include "cmd/rarada/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace rarada::cmd {

base::Expected<void> FdOutput::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor inherited in non-blocking mode: wait until it drains
      // rather than dropping output.
      pollfd pfd{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll " + name_, errno));
    }
    return base::Fail(base::ErrnoError("write " + name_, errno));
  }
  return {};
}

base::Expected<void> Write(Output& out, std::string_view text) {
  if (auto written = out.Write(text); !written) {
    return base::Fail(base::Wrap("write output", written.error()));
  }
  return {};
}

}  // namespace rarada::cmd
