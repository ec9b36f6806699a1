// How an addon reaches the network: always through its Target's network,
// so a server-assigned check (whose network is the egress guard) never
// reaches a refused address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "addon/addon.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/ip.h"
#include "net/network.h"

namespace rarada::addon {

// The Target's network, or the plain network when it has none.
std::shared_ptr<net::Network> NetworkOf(const Target& target);

// Resolves `host` through NetworkOf(target) and pins one address for an
// external program: the first IPv4 address of the answer (an IPv4-mapped
// one in its 4-byte form), else the first IPv6 address with its zone.
// A resolver error is returned unchanged; an answer without a usable
// address gives the not-found error "lookup <host>: no usable address".
base::Expected<net::IpAddress> PinnedIP(const base::Context& ctx, std::string_view host, const Target& target);

// Where a socket check dials, as the TCP, UDP and similar checks find it:
// an IP literal host is dialled as written, with no lookup; a name is
// resolved through `network`, the lookup timed on `clock`, and the first
// address of the answer (in the resolver's order) is dialled. An empty
// answer leaves the name itself in the address.
struct DialTarget {
  std::string address;                        // "host:port", the host in brackets when it holds a colon
  std::optional<base::Duration> lookup_time;  // set when the host was a name
  base::Error err;                            // the lookup's error, ErrBlocked included
};
DialTarget ResolveForDial(const base::Context& ctx, net::Network& network, std::string_view host,
                          std::string_view port, base::Clock& clock);
// The address ResolveForDial dials for an IP literal `host`, for a check to
// work out once; empty for a name, which each run resolves.
std::string LiteralDialAddress(std::string_view host, std::string_view port);

// The short detail of a failed connect or handshake `step` ("connection",
// "TLS handshake"): "<step> timed out" once the run has ended or the error
// is a time-out, "connection refused" when the error says so, else
// "<step> failed".
std::string StepFailure(const base::Context& ctx, std::string_view step, const base::Error& err);

}  // namespace rarada::addon
