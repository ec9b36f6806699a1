#include "addon/icmpping/echo.h"

namespace rarada::addon::icmpping {

namespace {

void PutU16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v & 0xff);
}

std::uint16_t GetU16(std::string_view in, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(in[at]) << 8) | static_cast<std::uint8_t>(in[at + 1]));
}

}  // namespace

std::uint16_t InternetChecksum(std::string_view data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += GetU16(data, i);
  if (i < data.size()) sum += static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i])) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::string EncodeEchoRequest(bool v6, std::uint16_t id, std::uint16_t seq, bool checksum) {
  std::string out(kEchoHeader + kEchoPayload, '\0');
  out[0] = static_cast<char>(v6 ? kEchoRequestV6 : kEchoRequestV4);
  PutU16(out, 4, id);
  PutU16(out, 6, seq);
  if (checksum) PutU16(out, 2, InternetChecksum(out));
  return out;
}

std::optional<Echo> ParseEcho(std::string_view message, int protocol) {
  if (message.size() < kEchoHeader) return std::nullopt;
  Echo echo{.type = static_cast<std::uint8_t>(message[0]),
            .code = static_cast<std::uint8_t>(message[1]),
            .id = GetU16(message, 4),
            .seq = GetU16(message, 6)};
  const bool is_echo = protocol == kProtoIcmpv6 ? (echo.type == kEchoRequestV6 || echo.type == kEchoReplyV6)
                                                : (echo.type == kEchoRequestV4 || echo.type == kEchoReplyV4);
  if (!is_echo) return std::nullopt;
  return echo;
}

std::optional<std::string_view> StripIpv4Header(std::string_view datagram) {
  if (datagram.size() < 20) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(datagram[0]);
  if ((first >> 4) != 4) return std::nullopt;
  const std::size_t header = static_cast<std::size_t>(first & 0x0f) * 4;
  if (header < 20 || header > datagram.size()) return std::nullopt;
  return datagram.substr(header);
}

}  // namespace rarada::addon::icmpping
