// Options of an HTTP transport whose every lookup and connection goes
// through a check's network. When that network is the egress guard, the
// transport is told which addresses it may reach, so a proxied target and
// every socket curl opens are held to the same rule; a proxied name is
// judged by every address it has, before the proxy is asked.
#pragma once

#include <memory>

#include "net/curl_transport.h"
#include "net/network.h"

namespace rarada::guard {

net::CurlTransportOptions TransportOptionsFor(std::shared_ptr<net::Network> network);

}  // namespace rarada::guard
