// The socket-diagnostics wire format: the inet_diag dump request, the
// answer datagrams and the sockets they describe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/ip.h"
#include "sensor/listeningports/model.h"

namespace rarada::sensor::listeningports {

inline constexpr std::size_t kDiagRequestSize = 72;
inline constexpr std::size_t kDiagMessageSize = 72;

struct DiagSocket {
  std::string family;  // "ipv4" or "ipv6"
  net::IpAddress address;
  std::uint16_t port = 0;
  net::IpAddress remote;
  std::uint16_t remote_port = 0;
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
};

// One SOCK_DIAG_BY_FAMILY dump request: TCP in the listen state only, UDP
// in every state.
std::array<std::uint8_t, kDiagRequestSize> DiagRequest(std::uint8_t family, const std::string& protocol,
                                                       std::uint32_t sequence);

struct ParsedDatagram {
  std::vector<DiagSocket> sockets;
  bool done = false;  // the datagram ended the dump
};

// Errors: "trailing truncated netlink header", "malformed netlink message
// length", "netlink sequence %d, want %d", "truncated netlink error", the
// system error of a netlink error message, "socket diagnostic dump
// interrupted", "truncated aligned netlink message" and the message
// decoder's errors. A message of a type other than the answer's, and one
// that names local port 0, describes no socket and is passed over.
base::Expected<ParsedDatagram> ParseNetlinkDatagram(std::span<const std::uint8_t> data, std::uint32_t sequence);

// "inet_diag message: got %d bytes, want at least %d", "inet_diag
// message: zero local port", "inet_diag message: unsupported family %d".
base::Expected<DiagSocket> DecodeDiagMessage(std::span<const std::uint8_t> payload);

// A UDP socket with a peer is connected, not listening, and left out. One
// record per owning process, or one unowned record.
std::vector<Listener> ListenersFromDiag(const std::string& protocol, std::uint64_t netns,
                                        const std::vector<DiagSocket>& sockets,
                                        const std::map<std::uint32_t, std::vector<ProcessIdentity>>& owners);

}  // namespace rarada::sensor::listeningports
