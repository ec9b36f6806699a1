#include "net/unix_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "net/conn.h"
#include "net/op_error.h"

namespace rarada::net {
namespace {

base::Error ListenError(const std::string& path, std::string_view call, int errnum) {
  return MakeOpError(OpError{.op = "listen", .net = "unix", .addr = path}, SyscallError(call, errnum));
}

}  // namespace

base::Expected<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return base::Fail(ListenError(path, "bind", ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(ListenError(path, "socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(ListenError(path, "bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int failed = errno;
    ::unlink(path.c_str());
    return base::Fail(ListenError(path, "listen", failed));
  }
  return std::unique_ptr<UnixListener>(new UnixListener(path, std::move(fd)));
}

UnixListener::~UnixListener() { Close(); }

void UnixListener::Close(bool unlink) {
  if (!fd_) return;
  fd_.reset();
  if (unlink) ::unlink(path_.c_str());
}

base::Expected<std::unique_ptr<Conn>> UnixListener::Accept(const base::Context& ctx) {
  const OpError op{.op = "accept", .net = "unix", .addr = path_};
  base::ContextWait wait(ctx);
  auto done = wait.Fd();
  if (!done) return base::Fail(MakeOpError(op, done.error()));
  for (;;) {
    if (!fd_) return base::Fail(MakeOpError(op, ErrClosed()));
    if (ctx.Done()) return base::Fail(MakeOpError(op, ContextEndedError(ctx)));
    const int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) {
      auto made = Conn::FromSocket(base::UniqueFd(conn), "unix");
      if (!made) return base::Fail(made.error());
      return std::move(*made);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(MakeOpError(op, SyscallError("accept", errno)));
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {*done, POLLIN, 0}};
    if (::poll(fds, 2, base::PollTimeoutMs(wait.Until())) < 0 && errno != EINTR) return base::Fail(MakeOpError(op, SyscallError("poll", errno)));
  }
}

}  // namespace rarada::net
