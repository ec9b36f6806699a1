// Request-trace hooks: observers of the name lookups and connection
// attempts made on behalf of one request, carried in its context so that
// every network (plain or guarded) reports to the same observer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/ip.h"

namespace rarada::net {

// Every hook may be empty. They run on the thread that resolves or dials.
struct TraceHooks {
  // A lookup that really asks a resolver (an IP literal asks none).
  std::function<void(const std::string& host)> dns_start;
  std::function<void(const std::string& host, const std::vector<IpAddress>& addrs, const base::Error& err)>
      dns_done;
  // One connection attempt per address: network ("tcp") and "ip:port".
  std::function<void(const std::string& network, const std::string& addr)> connect_start;
  std::function<void(const std::string& network, const std::string& addr, const base::Error& err)> connect_done;
};

// A context carrying `hooks` (a nearer set hides a farther one).
base::Context WithTrace(const base::Context& parent, std::shared_ptr<const TraceHooks> hooks);
// The hooks carried by `ctx`, or null.
std::shared_ptr<const TraceHooks> TraceOf(const base::Context& ctx);

}  // namespace rarada::net
