#include "net/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "base/clock.h"
#include "net/host_port.h"
#include "net/op_error.h"
#include "net/sockaddr.h"

namespace rarada::net {

namespace {

std::int64_t ToTicks(base::MonoTime t) {
  if (t == kNoDeadline) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // 0 is reserved for "none"; a deadline at the clock's origin is long past anyway.
  return ns == 0 ? 1 : ns;
}

std::int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::SteadyNow().time_since_epoch()).count();
}

bool Passed(std::int64_t deadline) { return deadline != 0 && NowTicks() >= deadline; }

}  // namespace

base::MonoTime DeadlineAfter(base::Duration d) { return base::AddSaturating(base::SteadyNow(), d); }

std::string SocketAddress::String() const {
  if (ip.empty()) return "";
  return JoinHostPort(ip.StringWithZone(), std::to_string(port));
}

SocketAddress LocalAddressOf(int socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

SocketAddress PeerAddressOf(int socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

base::Expected<std::unique_ptr<Conn>> Conn::FromSocket(base::UniqueFd socket, std::string network) {
  if (!socket) return base::Fail(MakeOpError({.op = "open", .net = network}, ErrClosed()));
  int flags = fcntl(socket.get(), F_GETFL);
  if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)) {
    return base::Fail(MakeOpError({.op = "open", .net = network}, SyscallError("fcntl", errno)));
  }
  return std::unique_ptr<Conn>(new Conn(std::move(socket), std::move(network), std::nullopt));
}

std::unique_ptr<Conn> Conn::FromDialled(base::UniqueFd socket, std::string network, const SocketAddress& remote) {
  return std::unique_ptr<Conn>(new Conn(std::move(socket), std::move(network), remote));
}

Conn::Conn(base::UniqueFd socket, std::string network, std::optional<SocketAddress> remote)
    : socket_(std::move(socket)),
      network_(std::move(network)),
      remote_(remote.value_or(SocketAddress{})),
      remote_known_(remote.has_value()) {}

Conn::~Conn() = default;

void Conn::LookUpAddresses() const {
  std::call_once(addresses_once_, [this] {
    if (!socket_) return;
    local_ = LocalAddressOf(socket_.get());
    if (!remote_known_) remote_ = PeerAddressOf(socket_.get());
  });
}

const SocketAddress& Conn::LocalAddress() const {
  LookUpAddresses();
  return local_;
}

const SocketAddress& Conn::RemoteAddress() const {
  LookUpAddresses();
  return remote_;
}

base::Error Conn::OpFailure(std::string_view op, const base::Error& cause, bool timeout) const {
  return MakeOpError({.op = std::string(op),
                      .net = network_,
                      .source = LocalAddress().String(),
                      .addr = RemoteAddress().String(),
                      .timeout = timeout},
                     cause);
}

void Conn::SetDeadline(base::MonoTime deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}

void Conn::SetReadDeadline(base::MonoTime deadline) {
  // The store comes first, so a waiter woken by the poke reads the new value.
  read_deadline_.store(ToTicks(deadline));
  read_wake_.Signal();
}

void Conn::SetWriteDeadline(base::MonoTime deadline) {
  write_deadline_.store(ToTicks(deadline));
  write_wake_.Signal();
}

base::Error Conn::Wait(const base::Context* ctx, short events, const std::atomic<std::int64_t>& deadline,
                       base::WakeSlot& wake, std::string_view op) {
  base::WakerLease lease;
  base::Expected<base::Waker*> waker = lease.Get();
  if (!waker) return OpFailure(op, waker.error(), false);
  base::WakeSlotScope poked(wake, **waker);
  std::optional<base::ContextWake> ended;
  if (ctx != nullptr) ended.emplace(*ctx, **waker);
  pollfd fds[2] = {{socket_.get(), events, 0}, {(*waker)->fd(), POLLIN, 0}};
  // Read once the slot holds the waker: a deadline moved before this is
  // seen here, one moved after pokes the waker.
  std::int64_t dl = deadline.load();
  if (ended && ended->Until()) {
    const std::int64_t until = ToTicks(*ended->Until());
    if (dl == 0 || until < dl) dl = until;
  }
  timespec ts{};
  timespec* timeout = nullptr;
  if (dl != 0) {
    std::int64_t left = std::max<std::int64_t>(dl - NowTicks(), 0);
    ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
    timeout = &ts;
  }
  if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) {
    return OpFailure(op, SyscallError("poll", errno), false);
  }
  // Whatever woke us, the caller re-checks context, deadline and socket;
  // the lease empties the waker once the sources have let go of it.
  return {};
}

base::Expected<std::size_t> Conn::Read(std::span<char> buf) { return DoRead(nullptr, buf); }
base::Expected<std::size_t> Conn::Read(const base::Context& ctx, std::span<char> buf) { return DoRead(&ctx, buf); }
base::Expected<std::size_t> Conn::Write(std::string_view data) { return DoWrite(nullptr, data); }
base::Expected<std::size_t> Conn::Write(const base::Context& ctx, std::string_view data) {
  return DoWrite(&ctx, data);
}

base::Expected<std::size_t> Conn::DoRead(const base::Context* ctx, std::span<char> buf) {
  if (!socket_) return base::Fail(OpFailure("read", ErrClosed(), false));
  if (buf.empty()) return 0;
  for (;;) {
    if (ctx != nullptr && ctx->Done()) {
      return base::Fail(OpFailure("read", ContextEndedError(*ctx), IsTimeout(ctx->Err())));
    }
    if (Passed(read_deadline_.load(std::memory_order_acquire))) {
      return base::Fail(OpFailure("read", ErrTimeout(), true));
    }
    ssize_t got = ::read(socket_.get(), buf.data(), buf.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      return base::Fail(OpFailure("read", SyscallError("read", err), ErrnoIsTimeout(err)));
    }
    if (auto err = Wait(ctx, POLLIN, read_deadline_, read_wake_, "read")) return base::Fail(err);
  }
}

base::Expected<std::size_t> Conn::DoWrite(const base::Context* ctx, std::string_view data) {
  if (!socket_) return base::Fail(OpFailure("write", ErrClosed(), false));
  std::size_t done = 0;
  bool first = true;
  while (first || done < data.size()) {
    if (ctx != nullptr && ctx->Done()) {
      return base::Fail(OpFailure("write", ContextEndedError(*ctx), IsTimeout(ctx->Err())));
    }
    if (Passed(write_deadline_.load(std::memory_order_acquire))) {
      return base::Fail(OpFailure("write", ErrTimeout(), true));
    }
    ssize_t sent = ::send(socket_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
      first = false;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      return base::Fail(OpFailure("write", SyscallError("write", err), ErrnoIsTimeout(err)));
    }
    if (auto err = Wait(ctx, POLLOUT, write_deadline_, write_wake_, "write")) return base::Fail(err);
  }
  return done;
}

base::Expected<void> Conn::Close() {
  if (!socket_) return base::Fail(OpFailure("close", ErrClosed(), false));
  int fd = socket_.release();
  if (::close(fd) != 0 && errno != EINTR) {
    return base::Fail(OpFailure("close", SyscallError("close", errno), false));
  }
  return {};
}

}  // namespace rarada::net
