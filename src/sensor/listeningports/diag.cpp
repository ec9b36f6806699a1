#include "sensor/listeningports/diag.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"

namespace rarada::sensor::listeningports {
namespace {

constexpr std::size_t kHeader = 16;
constexpr std::uint16_t kDumpFlags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;

template <class T>
T Host(std::span<const std::uint8_t> data, std::size_t at) {
  T v;
  std::memcpy(&v, data.data() + at, sizeof v);
  return v;
}
std::uint16_t Net16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}
template <class T>
void Put(std::array<std::uint8_t, kDiagRequestSize>& out, std::size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}

bool AllZero(const net::IpAddress& ip) {
  for (std::uint8_t b : ip.bytes()) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

std::array<std::uint8_t, kDiagRequestSize> DiagRequest(std::uint8_t family, const std::string& protocol,
                                                       std::uint32_t sequence) {
  const bool tcp = protocol == "tcp";
  std::array<std::uint8_t, kDiagRequestSize> out{};
  Put<std::uint32_t>(out, 0, kDiagRequestSize);
  Put<std::uint16_t>(out, 4, SOCK_DIAG_BY_FAMILY);
  Put<std::uint16_t>(out, 6, kDumpFlags);
  Put<std::uint32_t>(out, 8, sequence);
  out[16] = family;
  out[17] = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  Put<std::uint32_t>(out, 20, tcp ? (1u << 10) : 0xFFFFFFFFu);
  std::memset(out.data() + 64, 0xFF, 8);
  return out;
}

base::Expected<DiagSocket> DecodeDiagMessage(std::span<const std::uint8_t> payload) {
  if (payload.size() < kDiagMessageSize) {
    return base::Fail(
        fmt::format("inet_diag message: got {} bytes, want at least {}", payload.size(), kDiagMessageSize));
  }
  DiagSocket s;
  s.port = Net16(payload, 4);
  s.remote_port = Net16(payload, 6);
  s.uid = Host<std::uint32_t>(payload, 64);
  s.inode = Host<std::uint32_t>(payload, 68);
  if (s.port == 0) return base::Fail("inet_diag message: zero local port");
  const std::uint8_t family = payload[0];
  if (family == AF_INET) {
    s.family = "ipv4";
    s.address = net::IpAddress::FromBytes(payload.subspan(8, 4));
    s.remote = net::IpAddress::FromBytes(payload.subspan(24, 4));
  } else if (family == AF_INET6) {
    s.family = "ipv6";
    s.address = net::IpAddress::FromBytes(payload.subspan(8, 16));
    s.remote = net::IpAddress::FromBytes(payload.subspan(24, 16));
  } else {
    return base::Fail(fmt::format("inet_diag message: unsupported family {}", family));
  }
  return s;
}

base::Expected<ParsedDatagram> ParseNetlinkDatagram(std::span<const std::uint8_t> data, std::uint32_t sequence) {
  ParsedDatagram out;
  while (!data.empty()) {
    if (data.size() < kHeader) return base::Fail("trailing truncated netlink header");
    const auto length = Host<std::uint32_t>(data, 0);
    const auto type = Host<std::uint16_t>(data, 4);
    const auto flags = Host<std::uint16_t>(data, 6);
    const auto seq = Host<std::uint32_t>(data, 8);
    if (length < kHeader || length > data.size()) return base::Fail("malformed netlink message length");
    if (seq != sequence) return base::Fail(fmt::format("netlink sequence {}, want {}", seq, sequence));
    if (type == NLMSG_ERROR) {
      if (length < kHeader + 4) return base::Fail("truncated netlink error");
      const auto code = Host<std::int32_t>(data, kHeader);
      if (code != 0) return base::Fail(base::ErrnoError("socket diagnostics", -code));
    } else if (type == NLMSG_DONE) {
      if ((flags & NLM_F_DUMP_INTR) != 0) return base::Fail("socket diagnostic dump interrupted");
      out.done = true;
      return out;
    } else if (type == SOCK_DIAG_BY_FAMILY) {
      const std::span<const std::uint8_t> payload = data.subspan(kHeader, length - kHeader);
      // A socket the kernel lists on port 0 listens nowhere yet; it is
      // passed over rather than failing every listener of the dump.
      const bool unbound = payload.size() >= kDiagMessageSize && Net16(payload, 4) == 0;
      if (!unbound) {
        auto socket = DecodeDiagMessage(payload);
        if (!socket) return base::Fail(socket.error());
        out.sockets.push_back(std::move(*socket));
      }
    }
    const std::size_t aligned = (static_cast<std::size_t>(length) + 3) & ~std::size_t{3};
    if (aligned > data.size()) return base::Fail("truncated aligned netlink message");
    data = data.subspan(aligned);
  }
  return out;
}

std::vector<Listener> ListenersFromDiag(const std::string& protocol, std::uint64_t netns,
                                        const std::vector<DiagSocket>& sockets,
                                        const std::map<std::uint32_t, std::vector<ProcessIdentity>>& owners) {
  std::vector<Listener> out;
  for (const DiagSocket& s : sockets) {
    if (protocol == "udp" && (s.remote_port != 0 || !AllZero(s.remote))) continue;
    Listener l{.netns = netns, .protocol = protocol, .address = s.address, .port = s.port, .owner = {}, .owned = false};
    auto it = owners.find(s.inode);
    if (it == owners.end() || it->second.empty()) {
      out.push_back(std::move(l));
      continue;
    }
    for (const ProcessIdentity& p : it->second) {
      Listener owned = l;
      owned.owner = p;
      owned.owner.uid = s.uid;
      owned.owned = true;
      out.push_back(std::move(owned));
    }
  }
  return out;
}

}  // namespace rarada::sensor::listeningports
