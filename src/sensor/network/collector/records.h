// The two ring records the kernel programs write, their fixed layouts and
// their decoded forms. Integers are little-endian; ports and addresses are
// in network byte order inside the records and in host order once decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "net/ip.h"
#include "sensor/process_identity.h"

namespace rarada::sensor::network::collector {

inline constexpr std::uint16_t kRecordVersion = 1;
inline constexpr std::size_t kEventSize = 64;
inline constexpr std::size_t kProcessEventSize = 104;
inline constexpr std::size_t kCommandSize = 16;

// One TCP connection as seen from this host.
struct Tuple {
  std::uint64_t net_ns = 0;
  std::uint8_t family = 0;  // 4 or 6
  net::IpAddress local;     // 4 bytes for family 4, 16 for family 6
  net::IpAddress remote;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;

  friend bool operator==(const Tuple&, const Tuple&) = default;
};

// An inbound SYN seen by the XDP program.
struct PacketEvent {
  std::uint32_t if_index = 0;
  std::uint8_t family = 0;  // 4 or 6
  std::uint8_t tcp_flags = 0;
  std::uint16_t local_port = 0;   // destination port
  std::uint16_t remote_port = 0;  // source port
  std::uint32_t packet_length = 0;
  std::uint64_t timestamp = 0;  // kernel monotonic clock, ns
  net::IpAddress local;         // destination address
  net::IpAddress remote;        // source address

  friend bool operator==(const PacketEvent&, const PacketEvent&) = default;
};

// A send on a watched local port seen by the socket-send program.
struct ProcessEvent {
  Tuple tuple;
  std::uint64_t timestamp = 0;  // kernel monotonic clock, ns
  std::uint8_t state = 0;
  ProcessIdentity identity;

  friend bool operator==(const ProcessEvent&, const ProcessEvent&) = default;
};

base::Expected<PacketEvent> DecodeEvent(std::span<const std::uint8_t> record);
// A send of a dual-stack socket whose two addresses are IPv4-mapped comes
// out as IPv4, as the ingress program records the same connection.
base::Expected<ProcessEvent> DecodeProcessEvent(std::span<const std::uint8_t> record);

}  // namespace rarada::sensor::network::collector
