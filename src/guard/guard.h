// The egress guard: a Network that resolves and dials like the plain one
// but never reaches a blocked address. Every server-assigned check gets one,
// so no addon has to know of it; they only return ErrBlocked() when met.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "guard/blocked.h"
#include "net/network.h"

namespace rarada::guard {

class Guard final : public net::Network {
 public:
  using ResolveFunc =
      std::function<base::Expected<std::vector<net::IpAddress>>(const base::Context& ctx, std::string_view host)>;
  using DialFunc = std::function<base::Expected<std::unique_ptr<net::Conn>>(
      const base::Context& ctx, std::string_view network, std::string_view address)>;
  using BlockedFunc = std::function<bool(const net::IpAddress& ip)>;

  ResolveFunc resolve;
  DialFunc dial;
  BlockedFunc blocked;

  // Splits the address (a split error is returned unchanged), takes the
  // allowed addresses from LookupIPAddr (its error unchanged) and dials each
  // in order as "ip:port" without the zone; the first connection that opens
  // is returned, else the last attempt's error.
  base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                         std::string_view address) override;

  // An IP literal is the one address (IPv4 in its 16-byte mapped form) and
  // asks no resolver. Blocked addresses are dropped, the rest keep their
  // order and zones. All dropped: ErrBlocked(); none found: "lookup <host>:
  // no such host".
  base::Expected<std::vector<net::IpAddress>> LookupIPAddr(const base::Context& ctx, std::string_view host) override;
};

// A Guard over the system resolver and the plain dialer, refusing
// IsBlockedIP and every address of the host's own interfaces (as listed
// within the last moments). One Guard may serve every check at once.
std::shared_ptr<Guard> New();

}  // namespace rarada::guard
