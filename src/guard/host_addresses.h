// The addresses of this host's own interfaces, which a server-assigned check
// may not reach any more than loopback: a service bound to every address
// answers on each of them. Listed when asked and kept briefly, so that a
// burst of dials lists them once and an address added later is soon seen.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/ip.h"

namespace rarada::guard {

// The addresses of every interface of the calling thread's network
// namespace (getifaddrs), each in its 16-byte form.
base::Expected<std::vector<net::IpAddress>> InterfaceAddresses();

class HostAddresses {
 public:
  using Lister = std::function<base::Expected<std::vector<net::IpAddress>>()>;

  HostAddresses(Lister lister, base::Clock& clock, base::Duration keep);

  // Whether `ip` (an IPv4-mapped address judged as its IPv4 address, the
  // zone ignored) is one of the host's addresses, from a list no older than
  // `keep`. A listing that fails keeps the last list and is tried again at
  // the next call.
  bool Contains(const net::IpAddress& ip);

 private:
  Lister lister_;
  base::Clock& clock_;
  const base::Duration keep_;
  std::mutex mu_;
  std::vector<net::IpAddress> listed_;
  std::optional<base::MonoTime> listed_at_;
};

}  // namespace rarada::guard
