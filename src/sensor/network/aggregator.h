// The per-port windows of the network sensor: per local port, how many
// connection attempts came in a window, how many bytes they carried and how
// many distinct remote prefixes sent them, each prefix set capped by a
// budget so that a flood of spoofed sources costs a count, not memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "net/ip.h"
#include "sensor/network/collector/records.h"
#include "sensor/sensor.h"

namespace rarada::sensor::network {

// A remote address masked to its family's prefix length. The address size
// is part of the value, so an IPv4 prefix never equals an IPv6 one.
struct Prefix {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t size = 0;  // 4 or 16
  std::uint8_t bits = 0;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  std::string String() const;
};

struct PrefixHash {
  std::size_t operator()(const Prefix& p) const noexcept;
};

// `address` masked to `v4_bits` when it is a 4-byte address, else to
// `v6_bits`; the host bits are zero. Fails for an empty address and for a
// length outside its family's range.
base::Expected<Prefix> RemotePrefix(const net::IpAddress& address, int v4_bits, int v6_bits);

class Aggregator {
 public:
  Aggregator(int v4_bits, int v6_bits, std::int64_t max_prefixes);

  // Counts one packet record; when its remote prefix cannot be formed,
  // that error and nothing counted.
  base::Expected<void> Add(const collector::PacketEvent& event);
  // One "connection-summary" per port counted since the last Flush, ports
  // ascending; the next window starts empty.
  std::vector<Observation> Flush();

  std::size_t Ports() const { return windows_.size(); }

 private:
  struct PortWindow {
    std::uint64_t attempts = 0;
    std::uint64_t bytes = 0;
    std::unordered_set<Prefix, PrefixHash> prefixes;
    std::uint64_t lost_prefixes = 0;
  };

  int v4_bits_;
  int v6_bits_;
  std::size_t max_prefixes_;
  std::unordered_map<std::uint16_t, PortWindow> windows_;
};

}  // namespace rarada::sensor::network
