#include "sensor/network/aggregator.h"

#include <algorithm>

#include <fmt/format.h>

namespace rarada::sensor::network {

std::string Prefix::String() const {
  return net::IpPrefix{net::IpAddress::FromBytes(std::span(addr.data(), size)), bits}.String();
}

std::size_t PrefixHash::operator()(const Prefix& p) const noexcept {
  // FNV-1a over the bytes that make the value.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (std::size_t i = 0; i < p.size; ++i) mix(p.addr[i]);
  mix(p.size);
  mix(p.bits);
  return static_cast<std::size_t>(h);
}

base::Expected<Prefix> RemotePrefix(const net::IpAddress& address, int v4_bits, int v6_bits) {
  if (address.empty()) return base::Fail("remote prefix: no address");
  const int max = address.size() == 4 ? 32 : 128;
  const int bits = address.size() == 4 ? v4_bits : v6_bits;
  if (bits < 0 || bits > max) {
    return base::Fail(fmt::format("remote prefix: length {} outside 0..{} for {}", bits, max, address.String()));
  }
  Prefix p;
  p.size = static_cast<std::uint8_t>(address.size());
  p.bits = static_cast<std::uint8_t>(bits);
  const auto bytes = address.bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int kept = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    const auto mask = static_cast<std::uint8_t>(0xff00u >> kept);
    p.addr[i] = bytes[i] & mask;
  }
  return p;
}

Aggregator::Aggregator(int v4_bits, int v6_bits, std::int64_t max_prefixes)
    : v4_bits_(v4_bits), v6_bits_(v6_bits), max_prefixes_(static_cast<std::size_t>(std::max<std::int64_t>(max_prefixes, 0))) {}

base::Expected<void> Aggregator::Add(const collector::PacketEvent& event) {
  auto prefix = RemotePrefix(event.remote, v4_bits_, v6_bits_);
  if (!prefix) return base::Fail(prefix.error());
  PortWindow& w = windows_[event.local_port];
  ++w.attempts;
  w.bytes += event.packet_length;
  if (!w.prefixes.contains(*prefix)) {
    if (w.prefixes.size() < max_prefixes_) {
      w.prefixes.insert(*prefix);
    } else {
      ++w.lost_prefixes;
    }
  }
  return {};
}

std::vector<Observation> Aggregator::Flush() {
  std::vector<std::uint16_t> ports;
  ports.reserve(windows_.size());
  for (const auto& [port, w] : windows_) ports.push_back(port);
  std::sort(ports.begin(), ports.end());
  std::vector<Observation> out;
  out.reserve(ports.size());
  for (std::uint16_t port : ports) {
    const PortWindow& w = windows_.at(port);
    out.push_back(Observation{.kind = "connection-summary",
                              .status = sensor::Status::kUp,
                              .message = "network ingress connection attempts observed",
                              .keys = {{"local_port", static_cast<std::int64_t>(port)},
                                       {"attempts", CountValue(w.attempts)},
                                       {"bytes", CountValue(w.bytes)},
                                       {"unique_remote_prefixes", CountValue(w.prefixes.size())},
                                       {"prefixes_dropped", CountValue(w.lost_prefixes)}}});
  }
  windows_ = {};
  return out;
}

}  // namespace rarada::sensor::network
