// What every check resolves and dials through. The plain network reaches
// anything; the egress guard's network refuses special-purpose addresses.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/ip.h"

namespace rarada::net {

class Network {
 public:
  virtual ~Network() = default;
  // `network` is "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6"; `address`
  // is "host:port" (an IPv6 host in brackets).
  virtual base::Expected<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                            std::string_view address) = 0;
  // Each address keeps its IPv6 zone (empty when none).
  virtual base::Expected<std::vector<IpAddress>> LookupIPAddr(const base::Context& ctx, std::string_view host) = 0;
};

}  // namespace rarada::net
