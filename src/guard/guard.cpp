#include "guard/guard.h"

#include "guard/host_addresses.h"
#include "base/clock.h"
#include "net/dns_error.h"
#include "net/host_port.h"
#include "net/plain_network.h"

namespace rarada::guard {

namespace {

// Long enough that a burst of dials lists the interfaces once, short enough
// that an address the host gains is refused within moments.
constexpr base::Duration kHostAddressesKept = std::chrono::seconds(2);

}  // namespace

base::Expected<std::vector<net::IpAddress>> Guard::LookupIPAddr(const base::Context& ctx, std::string_view host) {
  std::vector<net::IpAddress> found;
  if (auto literal = net::ParseIp(host)) {
    found.push_back(literal->To16());
  } else {
    auto answer = resolve(ctx, host);
    if (!answer) return base::Fail(answer.error());
    found = std::move(*answer);
  }
  std::vector<net::IpAddress> allowed;
  for (auto& ip : found) {
    if (!blocked(ip)) allowed.push_back(std::move(ip));
  }
  if (!allowed.empty()) return allowed;
  if (!found.empty()) return base::Fail(ErrBlocked());
  return base::Fail(net::NotFoundError(std::string(host)));
}

base::Expected<std::unique_ptr<net::Conn>> Guard::DialContext(const base::Context& ctx, std::string_view network,
                                                              std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split) return base::Fail(split.error());
  auto allowed = LookupIPAddr(ctx, split->host);
  if (!allowed) return base::Fail(allowed.error());
  base::Error last;
  for (const auto& ip : *allowed) {
    auto conn = dial(ctx, network, net::JoinHostPort(ip.String(), split->port));
    if (conn) return conn;
    last = conn.error();
  }
  return base::Fail(last);
}

std::shared_ptr<Guard> New() {
  auto plain = std::make_shared<net::PlainNetwork>();
  auto guard = std::make_shared<Guard>();
  guard->resolve = [plain](const base::Context& ctx, std::string_view host) { return plain->LookupIPAddr(ctx, host); };
  guard->dial = [plain](const base::Context& ctx, std::string_view network, std::string_view address) {
    return plain->DialContext(ctx, network, address);
  };
  auto host = std::make_shared<HostAddresses>(InterfaceAddresses, base::SystemClock(), kHostAddressesKept);
  guard->blocked = [host](const net::IpAddress& ip) { return IsBlockedIP(ip) || host->Contains(ip); };
  return guard;
}

}  // namespace rarada::guard
