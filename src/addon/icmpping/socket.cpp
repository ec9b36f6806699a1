#include "addon/icmpping/socket.h"

#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/fd.h"
#include "base/format.h"
#include "net/op_error.h"
#include "net/sockaddr.h"

namespace rarada::addon::icmpping {

const base::Error& ErrNoSocket() {
  static const base::Error err =
      base::Error::New("icmp: no usable socket (unprivileged ping unavailable, and no raw socket permission)");
  return err;
}

namespace {

// A raw socket is handed every ICMP message from its peer, our own requests
// to a local target included; the kernel drops all but echo replies, so a
// run is not woken for messages it would skip. Best effort: the replies
// are matched by type, identifier and sequence all the same.
void PassOnlyEchoReplies(int fd, bool v6) {
  if (v6) {
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    return;
  }
  icmp_filter filter{.data = ~(1U << ICMP_ECHOREPLY)};
  (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
}

}  // namespace

base::Expected<IcmpSocket> Listen(const net::IpAddress& target) {
  const bool v6 = !target.IsV4();
  const int family = v6 ? AF_INET6 : AF_INET;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  IcmpSocket out;
  out.v6 = v6;
  base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) {
    fd.reset(::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (!fd) return base::Fail(base::Errorf("{}: {}", ErrNoSocket(), net::SyscallError("socket", errno)));
    out.raw = true;
    PassOnlyEchoReplies(fd.get(), v6);
  }
  const std::string network = v6 ? "ip6:ipv6-icmp" : "ip4:icmp";
  const net::SocketAddress peer{.ip = v6 ? target : *target.To4(), .port = 0};
  auto addr = net::ToSockaddr(peer);
  if (!addr) return base::Fail(addr.error());
  if (::connect(fd.get(), addr->get(), addr->len) != 0) {
    out.send_error = net::MakeOpError({.op = "write", .net = network, .addr = target.StringWithZone()},
                                      net::SyscallError("connect", errno));
    return out;
  }
  // Opened non-blocking above, so no flags to look at again.
  out.conn = net::Conn::FromDialled(std::move(fd), network, peer);
  return out;
}

}  // namespace rarada::addon::icmpping
