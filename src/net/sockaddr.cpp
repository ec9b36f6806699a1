#include "net/sockaddr.h"

#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "net/host_port.h"

namespace rarada::net {

base::Expected<RawSockaddr> ToSockaddr(const SocketAddress& addr) {
  RawSockaddr raw;
  if (auto v4 = addr.ip.To4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(addr.port);
    std::memcpy(&sin.sin_addr, v4->bytes().data(), 4);
    std::memcpy(&raw.storage, &sin, sizeof sin);
    raw.len = sizeof sin;
    return raw;
  }
  if (addr.ip.size() != 16) return base::Fail(MakeAddrError("no suitable address", addr.ip.String()));
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(addr.port);
  std::memcpy(&sin6.sin6_addr, addr.ip.bytes().data(), 16);
  if (const std::string& zone = addr.ip.zone(); !zone.empty()) {
    unsigned index = if_nametoindex(zone.c_str());
    if (index == 0) {
      auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (ec != std::errc() || end != zone.data() + zone.size()) {
        return base::Fail(MakeAddrError("unknown zone", addr.ip.StringWithZone()));
      }
    }
    sin6.sin6_scope_id = index;
  }
  std::memcpy(&raw.storage, &sin6, sizeof sin6);
  raw.len = sizeof sin6;
  return raw;
}

SocketAddress FromSockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddress out;
  if (sa == nullptr) return out;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    out.ip = IpAddress::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&sin.sin_addr), 4));
    out.port = ntohs(sin.sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    std::string zone;
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      zone = if_indextoname(sin6.sin6_scope_id, name) ? std::string(name) : std::to_string(sin6.sin6_scope_id);
    }
    out.ip = IpAddress::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&sin6.sin6_addr), 16),
                                  std::move(zone));
    out.port = ntohs(sin6.sin6_port);
  }
  return out;
}

}  // namespace rarada::net
