#include "addon/icmpping/socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/fd.h"
#include "net/op_error.h"
#include "net/sockaddr.h"

namespace rarada::addon::icmpping {

const base::Error& ErrNoSocket() {
  static const base::Error err =
      base::Error::New("icmp: no usable socket (unprivileged ping unavailable, and no raw socket permission)");
  return err;
}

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
  }
  const std::string network = v6 ? "ip6:ipv6-icmp" : "ip4:icmp";
  auto addr = net::ToSockaddr({.ip = v6 ? target : *target.To4(), .port = 0});
  if (!addr) return base::Fail(addr.error());
  if (::connect(fd.get(), addr->get(), addr->len) != 0) {
    out.send_error = net::MakeOpError({.op = "write", .net = network, .addr = target.StringWithZone()},
                                      net::SyscallError("connect", errno));
    return out;
  }
  auto conn = net::Conn::FromSocket(std::move(fd), network);
  if (!conn) return base::Fail(conn.error());
  out.conn = std::move(*conn);
  return out;
}

}  // namespace rarada::addon::icmpping
