// The default network: the system resolver for both address families and a
// dialer bounded only by the caller's context.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/network.h"

namespace rarada::net {

// A blocking lookup of one host name (never an IP literal, never empty).
using BlockingLookup = std::function<base::Expected<std::vector<IpAddress>>(const std::string& host)>;

// getaddrinfo for both families, in the order the system ranks them; each
// IPv6 address carries its zone. Blocks for as long as the system resolver
// takes.
base::Expected<std::vector<IpAddress>> SystemLookup(const std::string& host);

class LookupPool;

class PlainNetwork final : public Network {
 public:
  // Uses SystemLookup on the process's SystemLookupPool.
  PlainNetwork();
  // Uses `lookup` instead (tests give a slow or scripted resolver), on
  // `pool`, or on a pool of its own of the system pool's size.
  explicit PlainNetwork(BlockingLookup lookup, std::shared_ptr<LookupPool> pool = nullptr);

  // Splits the address, resolves the host with LookupIPAddr, keeps the
  // addresses of the family the network names ("tcp4" IPv4 only, "tcp6"
  // IPv6 only) and tries each in order; the first connection that opens is
  // returned, else the first attempt's error.
  base::Expected<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                    std::string_view address) override;

  // An IP literal is the answer itself (16-byte form, zone kept), with no
  // lookup and no trace hooks; "" is not found. Otherwise the lookup runs on
  // a thread of the lookup pool so that the end of `ctx` returns at once; an
  // abandoned lookup finishes on its own and its answer is dropped, and one
  // still queued is never run. With every pool thread busy and its queue
  // full, fails at once with a temporary lookup error.
  base::Expected<std::vector<IpAddress>> LookupIPAddr(const base::Context& ctx, std::string_view host) override;

 private:
  BlockingLookup lookup_;
  std::shared_ptr<LookupPool> owned_pool_;
  LookupPool* pool_;
};

}  // namespace rarada::net
