// IP addresses as the resolver and the dialers hand them around: 4 or 16
// bytes with an optional IPv6 zone, the literal parser, the text form and
// the address classes the egress rules are written in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::net {

class IpAddress {
 public:
  // The empty address (no bytes); its text is "<nil>".
  IpAddress() = default;
  static IpAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress V6(const std::array<std::uint8_t, 16>& bytes, std::string zone = "");
  // 4 or 16 bytes; any other length gives the empty address.
  static IpAddress FromBytes(std::span<const std::uint8_t> bytes, std::string zone = "");

  // 0 (empty), 4 or 16.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }
  const std::string& zone() const { return zone_; }

  // True for a 4-byte address and for an IPv4-mapped 16-byte one.
  bool IsV4() const { return To4().has_value(); }
  // ::ffff:a.b.c.d held in 16 bytes.
  bool IsV4Mapped() const;
  // The 4-byte form of an IPv4 or IPv4-mapped address.
  std::optional<IpAddress> To4() const;
  // The 16-byte form: IPv4 becomes IPv4-mapped; the zone is kept.
  IpAddress To16() const;

  // The classes follow the IPv4 form of a mapped address, so ::ffff:127.0.0.1
  // is a loopback address like 127.0.0.1.
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;

  // Dotted quad for IPv4 and IPv4-mapped addresses, else the shortest IPv6
  // form (longest run of two or more zero groups as "::", lower-case hex);
  // "<nil>" when empty. The zone is not shown.
  std::string String() const;
  // String() with "%zone" appended when there is a zone.
  std::string StringWithZone() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t size_ = 0;
  std::string zone_;
};

// Parses an IP literal: dotted IPv4 with exactly four decimal fields and no
// leading zeros (4 bytes), or IPv6 with an optional embedded IPv4 tail and an
// optional non-empty "%zone" (16 bytes). Errors read `ParseAddr("..."): why`.
base::Expected<IpAddress> ParseIp(std::string_view text);
inline bool IsIpLiteral(std::string_view text) { return ParseIp(text).has_value(); }

// An address range "addr/bits". Contains() matches only an address of the
// same family; an IPv4-mapped address counts as IPv4.
struct IpPrefix {
  IpAddress addr;  // 4 or 16 bytes, masked to `bits`
  int bits = 0;

  bool Contains(const IpAddress& ip) const;
  std::string String() const;
};

// "a.b.c.d/N" (N 0..32) or "ipv6/N" (N 0..128); no zone.
base::Expected<IpPrefix> ParsePrefix(std::string_view text);

}  // namespace rarada::net
