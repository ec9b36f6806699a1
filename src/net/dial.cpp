#include "net/dial.h"

#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/format.h"
#include "net/op_error.h"
#include "net/sockaddr.h"

namespace rarada::net {
namespace {

// The result of a connect that went on in the kernel, looked at without
// waiting: the same connect asked again answers 0 or EISCONN once it is
// done, EALREADY while it goes on, and its own failure once it failed (one
// call, where poll and SO_ERROR take two).
enum class ConnectLook { kConnected, kPending, kFailed };
ConnectLook LookAtConnect(int sock, const sockaddr* addr, socklen_t len, int& err) {
  for (;;) {
    if (::connect(sock, addr, len) == 0 || errno == EISCONN) return ConnectLook::kConnected;
    if (errno == EINTR) continue;
    if (errno == EALREADY || errno == EINPROGRESS) return ConnectLook::kPending;
    err = errno;
    return ConnectLook::kFailed;
  }
}

// Waits for a connect that goes on in the kernel, or for the context; the
// connect's own failure, or nothing once the socket is connected. `addr`
// (the connect's own) lets a look see a near peer's connect done already;
// without it, a poll looks.
base::Error AwaitConnect(const base::Context& ctx, int sock, const sockaddr* addr, socklen_t addr_len,
                         bool& timeout) {
  bool pending;
  if (addr != nullptr) {
    int err = 0;
    const ConnectLook look = LookAtConnect(sock, addr, addr_len, err);
    if (look == ConnectLook::kConnected) return {};
    if (look == ConnectLook::kFailed) {
      timeout = ErrnoIsTimeout(err);
      return SyscallError("connect", err);
    }
    pending = true;
  } else {
    pollfd now{sock, POLLOUT, 0};
    pending = ::poll(&now, 1, 0) <= 0;
  }
  if (pending) {
    base::ContextWait wait(ctx);
    auto ctx_fd = wait.Fd();
    if (!ctx_fd) return ctx_fd.error();
    for (;;) {
      pollfd fds[2] = {{sock, POLLOUT, 0}, {*ctx_fd, POLLIN, 0}};
      if (::poll(fds, 2, base::PollTimeoutMs(wait.Until())) < 0) {
        if (errno == EINTR) continue;
        return SyscallError("poll", errno);
      }
      if (fds[0].revents != 0) break;
      if (ctx.Done()) {
        timeout = IsTimeout(ctx.Err());
        return ContextEndedError(ctx);
      }
    }
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return SyscallError("getsockopt", errno);
  if (so_error != 0) {
    timeout = ErrnoIsTimeout(so_error);
    return SyscallError("connect", so_error);
  }
  return {};
}

}  // namespace

base::Expected<SocketKind> KindOfNetwork(std::string_view network) {
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return SocketKind::kStream;
  if (network == "udp" || network == "udp4" || network == "udp6") return SocketKind::kDatagram;
  return base::Fail(MakeOpError({.op = "dial", .net = std::string(network)},
                                base::Error::New(fmt::format("unknown network {}", network))));
}

base::Expected<std::unique_ptr<Conn>> DialAddress(const base::Context& ctx, std::string_view network,
                                                  const SocketAddress& addr) {
  // The address text only for an error: a dial that connects never shows it.
  auto fail = [&](const base::Error& cause, bool timeout = false) {
    return base::Fail(
        MakeOpError({.op = "dial", .net = std::string(network), .addr = addr.String(), .timeout = timeout}, cause));
  };
  auto kind = KindOfNetwork(network);
  if (!kind) return base::Fail(kind.error());
  auto raw = ToSockaddr(addr);
  if (!raw) return fail(raw.error());
  if (ctx.Done()) return fail(ContextEndedError(ctx), IsTimeout(ctx.Err()));

  int type = (*kind == SocketKind::kStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  base::UniqueFd sock(::socket(raw->family(), type, 0));
  if (!sock) return fail(SyscallError("socket", errno));
  if (*kind == SocketKind::kStream) {
    // Every stream is a dialogue of small writes (a protocol's request, a
    // login's packets): each goes out at once instead of waiting for the
    // peer's delayed acknowledgement of the one before.
    const int on = 1;
    if (::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      return fail(SyscallError("setsockopt", errno));
    }
  }

  int rc;
  do {
    rc = ::connect(sock.get(), raw->get(), raw->len);
  } while (rc != 0 && errno == EINTR && *kind == SocketKind::kDatagram);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    int err = errno;
    return fail(SyscallError("connect", err), ErrnoIsTimeout(err));
  }
  if (rc != 0) {
    bool timeout = false;
    if (base::Error err = AwaitConnect(ctx, sock.get(), raw->get(), raw->len, timeout)) return fail(err, timeout);
  }
  return Conn::FromDialled(std::move(sock), std::string(network), addr);
}


base::Expected<std::unique_ptr<Conn>> DialUnix(const base::Context& ctx, std::string_view path) {
  OpError op{.op = "dial", .net = "unix", .addr = std::string(path)};
  auto fail = [&](const base::Error& cause, bool timeout = false) {
    op.timeout = timeout;
    return base::Fail(MakeOpError(op, cause));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(SyscallError("connect", EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (ctx.Done()) return fail(ContextEndedError(ctx), IsTimeout(ctx.Err()));

  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return fail(SyscallError("socket", errno));
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    if (err != EINPROGRESS && err != EINTR) return fail(SyscallError("connect", err), ErrnoIsTimeout(err));
    bool timeout = false;
    // Cut by a signal: a poll looks, as the same connect asked again
    // means something else on a Unix socket.
    if (base::Error waited = AwaitConnect(ctx, sock.get(), nullptr, 0, timeout)) return fail(waited, timeout);
  }
  return Conn::FromSocket(std::move(sock), "unix");
}

}  // namespace rarada::net
