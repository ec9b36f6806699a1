#include "guard/host_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "net/sockaddr.h"

namespace rarada::guard {

namespace {

// The bytes that name the address, whatever its zone: a mapped and a plain
// IPv4 address have the same 16-byte form.
bool SameAddress(const net::IpAddress& a, const net::IpAddress& b) {
  const net::IpAddress a16 = a.To16();
  const net::IpAddress b16 = b.To16();
  return std::ranges::equal(a16.bytes(), b16.bytes());
}

}  // namespace

base::Expected<std::vector<net::IpAddress>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::ErrnoError("getifaddrs", errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  std::vector<net::IpAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    net::SocketAddress addr = net::FromSockaddr(it->ifa_addr, len);
    if (!addr.ip.empty()) out.push_back(addr.ip.To16());
  }
  return out;
}

HostAddresses::HostAddresses(Lister lister, base::Clock& clock, base::Duration keep)
    : lister_(std::move(lister)), clock_(clock), keep_(keep) {}

bool HostAddresses::Contains(const net::IpAddress& ip) {
  if (ip.empty()) return false;
  std::lock_guard lock(mu_);
  const base::MonoTime now = clock_.MonoNow();
  if (!listed_at_ || now - *listed_at_ >= keep_) {
    if (auto listed = lister_()) {
      listed_ = std::move(*listed);
      listed_at_ = now;
    }
  }
  return std::any_of(listed_.begin(), listed_.end(), [&](const net::IpAddress& own) { return SameAddress(own, ip); });
}

}  // namespace rarada::guard
