// ICMP and ICMPv6 echo messages on the wire (RFC 792, RFC 4443): the
// request we send and the fields we read back from whatever arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rarada::addon::icmpping {

inline constexpr int kProtoIcmp = 1;
inline constexpr int kProtoIcmpv6 = 58;

inline constexpr std::uint8_t kEchoRequestV4 = 8;
inline constexpr std::uint8_t kEchoReplyV4 = 0;
inline constexpr std::uint8_t kEchoRequestV6 = 128;
inline constexpr std::uint8_t kEchoReplyV6 = 129;

// The fixed part of every ICMP message we read: type, code, checksum and,
// for echo messages, identifier and sequence number.
inline constexpr std::size_t kEchoHeader = 8;
inline constexpr std::size_t kEchoPayload = 32;

struct Echo {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
};

// An echo request with a payload of 32 zero bytes. With `checksum` the
// Internet checksum is filled in (a raw IPv4 socket sends exactly what it
// is given); otherwise it is left 0 for the kernel.
std::string EncodeEchoRequest(bool v6, std::uint16_t id, std::uint16_t seq, bool checksum);

// The echo fields of one ICMP message (no IP header); nullopt when it is
// shorter than an echo header or its type is not an echo request or reply
// of `protocol`.
std::optional<Echo> ParseEcho(std::string_view message, int protocol);

// The ICMP message inside an IPv4 datagram as a raw socket delivers it:
// the header of IHL words skipped; nullopt when the header is not a sound
// IPv4 header within the datagram.
std::optional<std::string_view> StripIpv4Header(std::string_view datagram);

// RFC 1071's one's-complement sum, as stored in the message.
std::uint16_t InternetChecksum(std::string_view data);

}  // namespace rarada::addon::icmpping
