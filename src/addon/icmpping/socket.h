// The socket the echo requests go out on: Linux's unprivileged ICMP
// datagram socket (the ping socket) where the host allows it, else a raw
// ICMP socket, for IPv4 or IPv6 as the target is.
#pragma once

#include <memory>

#include "base/error.h"
#include "net/conn.h"
#include "net/ip.h"

namespace rarada::addon::icmpping {

// "icmp: no usable socket (unprivileged ping unavailable, and no raw socket permission)".
const base::Error& ErrNoSocket();

struct IcmpSocket {
  // Connected to the target, so only its messages arrive; null when the
  // connect failed, in which case every send fails with `send_error`.
  std::unique_ptr<net::Conn> conn;
  base::Error send_error;
  bool v6 = false;
  // A raw socket sees every ICMP message from the target, echo requests
  // of other programs' pings included; a ping socket only the replies to
  // its own requests.
  bool raw = false;
};

// The ping socket, else the raw socket, of the target's family. Both
// failing: ErrNoSocket() followed by ": " and the raw socket's error.
base::Expected<IcmpSocket> Listen(const net::IpAddress& target);

}  // namespace rarada::addon::icmpping
