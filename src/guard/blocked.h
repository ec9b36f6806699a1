// The addresses a server-assigned check may never reach: the host itself,
// private networks and special-purpose ranges.
#pragma once

#include <vector>

#include "base/error.h"
#include "net/ip.h"

namespace rarada::guard {

// "refusing to dial a blocked address"; found by identity (base::Is).
const base::Error& ErrBlocked();

// The refused ranges in table order, parsed once on first use.
const std::vector<net::IpPrefix>& BlockedRanges();

// True for the empty address, the unspecified, loopback, link-local and
// multicast addresses, and any address in BlockedRanges(); an IPv4-mapped
// address is judged as its IPv4 address.
bool IsBlockedIP(const net::IpAddress& ip);

}  // namespace rarada::guard
