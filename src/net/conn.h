// An open connection (TCP stream or connected UDP socket) whose every wait
// is bounded: reads and writes poll the socket together with the read or
// write deadline and, when given, the context's descriptor. Another thread
// may move a deadline at any moment (to the present, to cut a blocked read
// or write at once); the waiting call sees the change straight away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "net/ip.h"
#include "net/stream.h"

namespace rarada::net {

// An IP address and port: "192.0.2.7:443", "[2001:db8::1]:22",
// "[fe80::1%eth0]:80". A socket of another family has an empty address.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  std::string String() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Deadlines are on the system's monotonic clock (base::SteadyNow(),
// which is what base::SystemClock().MonoNow() reads). MonoTime{} means no
// deadline, as the zero time does in Go.
inline constexpr base::MonoTime kNoDeadline{};
// A deadline long passed on that clock: it cuts a wait at once, with no
// clock read to say when now is.
inline constexpr base::MonoTime kPassedDeadline{std::chrono::nanoseconds(1)};
// A deadline `d` from now on that clock, for a wait that must end in real
// time whatever clock a run is timed on (a courtesy write, a peer's bound);
// one that a run's clock is to govern goes through EndOnClock.
base::MonoTime DeadlineAfter(base::Duration d);

class Conn final : public Stream {
 public:
  // Takes a connected socket (made non-blocking here if it is not).
  // `network` names it in error texts ("tcp", "udp4", ...).
  static base::Expected<std::unique_ptr<Conn>> FromSocket(base::UniqueFd socket, std::string network);
  // A socket opened non-blocking and connected to `remote` by the caller.
  static std::unique_ptr<Conn> FromDialled(base::UniqueFd socket, std::string network, const SocketAddress& remote);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() override;

  // Reads what is there, at least one byte, waiting for it when nothing is.
  // 0 means the peer closed the stream (or, for UDP, an empty datagram);
  // an empty `buf` gives 0 at once. A passed read deadline gives an error
  // for which IsTimeout() holds, whether or not data is waiting. One reader
  // at a time.
  base::Expected<std::size_t> Read(std::span<char> buf) override;
  // The same, also ended by `ctx` ("operation was canceled" or, for its
  // deadline, "i/o timeout", each wrapping the context's error).
  base::Expected<std::size_t> Read(const base::Context& ctx, std::span<char> buf) override;

  // Writes all of `data` (for UDP: one datagram), waiting for room as
  // needed; gives data.size() or the error. One writer at a time.
  base::Expected<std::size_t> Write(std::string_view data) override;
  base::Expected<std::size_t> Write(const base::Context& ctx, std::string_view data) override;

  // Safe from any thread, also while a Read or Write waits.
  void SetDeadline(base::MonoTime deadline) override;
  void SetReadDeadline(base::MonoTime deadline) override;
  void SetWriteDeadline(base::MonoTime deadline) override;

  // Closes the socket; later calls fail with ErrClosed(). Not to be called
  // while another thread reads or writes: cut those with a deadline first.
  base::Expected<void> Close() override;

  // Looked up at the first call, from any thread; empty when first asked
  // after Close.
  const SocketAddress& LocalAddress() const override;
  const SocketAddress& RemoteAddress() const override;
  const std::string& Network() const { return network_; }
  // The socket, for libraries that must drive it themselves; -1 once closed.
  int Fd() const { return socket_.get(); }

 private:
  Conn(base::UniqueFd socket, std::string network, std::optional<SocketAddress> remote);
  void LookUpAddresses() const;

  base::Expected<std::size_t> DoRead(const base::Context* ctx, std::span<char> buf);
  base::Expected<std::size_t> DoWrite(const base::Context* ctx, std::string_view data);
  // Waits until the socket may be ready for `events`: a null error means try
  // again; otherwise the operation's error.
  base::Error Wait(const base::Context* ctx, short events, const std::atomic<std::int64_t>& deadline,
                   base::WakeSlot& wake, std::string_view op);
  base::Error OpFailure(std::string_view op, const base::Error& cause, bool timeout) const;

  base::UniqueFd socket_;
  base::WakeSlot read_wake_;   // the read's waker, poked when the read deadline moves
  base::WakeSlot write_wake_;  // the same for the write deadline
  std::string network_;
  mutable std::once_flag addresses_once_;
  mutable SocketAddress local_;
  mutable SocketAddress remote_;
  const bool remote_known_;
  // Nanoseconds on steady_clock's scale; 0 means none.
  std::atomic<std::int64_t> read_deadline_{0};
  std::atomic<std::int64_t> write_deadline_{0};
};

// The address of a socket (getsockname / getpeername); empty for a family
// other than IPv4 and IPv6.
SocketAddress LocalAddressOf(int socket);
SocketAddress PeerAddressOf(int socket);

}  // namespace rarada::net
