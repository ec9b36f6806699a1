// Conversions between our addresses and the kernel's sockaddr forms.
#pragma once

#include <sys/socket.h>

#include "base/error.h"
#include "net/conn.h"

namespace rarada::net {

struct RawSockaddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// AF_INET for an IPv4 (or IPv4-mapped) address, else AF_INET6 with the
// zone turned into a scope id (an interface name or a number).
base::Expected<RawSockaddr> ToSockaddr(const SocketAddress& addr);
// An empty address for a family other than AF_INET and AF_INET6; the scope
// id becomes the zone (the interface name when it has one).
SocketAddress FromSockaddr(const sockaddr* sa, socklen_t len);

}  // namespace rarada::net
