#include "net/dial.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/op_error.h"
#include "net/sockaddr.h"

namespace rarada::net {

base::Expected<SocketKind> KindOfNetwork(std::string_view network) {
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return SocketKind::kStream;
  if (network == "udp" || network == "udp4" || network == "udp6") return SocketKind::kDatagram;
  return base::Fail(MakeOpError({.op = "dial", .net = std::string(network)},
                                base::Error::New(fmt::format("unknown network {}", network))));
}

base::Expected<std::unique_ptr<Conn>> DialAddress(const base::Context& ctx, std::string_view network,
                                                  const SocketAddress& addr) {
  OpError op{.op = "dial", .net = std::string(network), .addr = addr.String()};
  auto fail = [&](const base::Error& cause, bool timeout = false) {
    op.timeout = timeout;
    return base::Fail(MakeOpError(op, cause));
  };
  auto kind = KindOfNetwork(network);
  if (!kind) return base::Fail(kind.error());
  auto raw = ToSockaddr(addr);
  if (!raw) return fail(raw.error());
  if (ctx.Done()) return fail(ContextEndedError(ctx), IsTimeout(ctx.Err()));

  int type = (*kind == SocketKind::kStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  base::UniqueFd sock(::socket(raw->family(), type, 0));
  if (!sock) return fail(SyscallError("socket", errno));

  int rc;
  do {
    rc = ::connect(sock.get(), raw->get(), raw->len);
  } while (rc != 0 && errno == EINTR && *kind == SocketKind::kDatagram);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    int err = errno;
    return fail(SyscallError("connect", err), ErrnoIsTimeout(err));
  }
  if (rc != 0) {
    // The connect goes on in the kernel; wait for it or for the context.
    // A look first: on a near peer it is often done already, and then the
    // context needs no descriptor of its own.
    pollfd now{sock.get(), POLLOUT, 0};
    int ready = ::poll(&now, 1, 0);
    auto ctx_fd = ready > 0 ? base::Expected<int>(-1) : ctx.Fd();
    if (!ctx_fd) return fail(ctx_fd.error());
    while (ready <= 0) {
      pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {*ctx_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(SyscallError("poll", errno));
      }
      if (fds[0].revents != 0) break;
      if (ctx.Done()) return fail(ContextEndedError(ctx), IsTimeout(ctx.Err()));
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      return fail(SyscallError("getsockopt", errno));
    }
    if (so_error != 0) return fail(SyscallError("connect", so_error), ErrnoIsTimeout(so_error));
  }
  return Conn::FromDialled(std::move(sock), std::string(network), addr);
}

}  // namespace rarada::net
