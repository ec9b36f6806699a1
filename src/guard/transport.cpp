#include "guard/transport.h"

#include "guard/guard.h"

namespace rarada::guard {

net::CurlTransportOptions TransportOptionsFor(std::shared_ptr<net::Network> network) {
  net::CurlTransportOptions options;
  if (auto* guard = dynamic_cast<Guard*>(network.get()); guard != nullptr && guard->blocked) {
    options.allowed = [blocked = guard->blocked](const net::IpAddress& ip) { return !blocked(ip); };
    options.refused = ErrBlocked();
    options.unfiltered_lookup = guard->resolve;
  }
  options.network = std::move(network);
  return options;
}

}  // namespace rarada::guard
