// One connection attempt to one address, bounded by the context alone.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace rarada::net {

enum class SocketKind { kStream, kDatagram };

// "tcp", "tcp4", "tcp6" are streams; "udp", "udp4", "udp6" datagrams;
// anything else is an unknown network.
base::Expected<SocketKind> KindOfNetwork(std::string_view network);

// Opens a non-blocking socket of the address's family (a stream one with
// TCP_NODELAY) and connects it,
// waiting for the connect together with the context. Errors read
// "dial <network> <addr>: connect: <errno text>", or "...: i/o timeout" /
// "...: operation was canceled" when the context ended first.
base::Expected<std::unique_ptr<Conn>> DialAddress(const base::Context& ctx, std::string_view network,
                                                  const SocketAddress& addr);

// Connects a stream socket to the unix socket at `path`, waiting for the
// connect together with the context. Errors read
// "dial unix <path>: connect: <errno text>" (its SysErrno naming the call
// "connect"), "dial unix <path>: socket: ..." or the context's end.
base::Expected<std::unique_ptr<Conn>> DialUnix(const base::Context& ctx, std::string_view path);

}  // namespace rarada::net
