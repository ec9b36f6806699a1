#include "sensor/listeningports/diag.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace rarada::sensor::listeningports {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class T>
void Put(Bytes& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// One netlink message: header and payload, padded to four bytes.
Bytes Message(std::uint16_t type, std::uint32_t seq, const Bytes& payload, std::uint16_t flags = NLM_F_MULTI,
              std::size_t pad = 0) {
  Bytes b(16 + payload.size());
  Put<std::uint32_t>(b, 0, static_cast<std::uint32_t>(b.size()));
  Put<std::uint16_t>(b, 4, type);
  Put<std::uint16_t>(b, 6, flags);
  Put<std::uint32_t>(b, 8, seq);
  if (!payload.empty()) std::memcpy(b.data() + 16, payload.data(), payload.size());
  b.resize((b.size() + 3) / 4 * 4 - pad);
  return b;
}

// An inet_diag_msg for an IPv4 socket on `port`, optionally with a peer.
Bytes DiagMsg(std::uint8_t family, std::uint16_t port, std::uint32_t inode, std::uint16_t remote_port = 0,
              std::size_t size = kDiagMessageSize) {
  Bytes p(size);
  if (size < 72) return p;
  p[0] = family;
  p[4] = static_cast<std::uint8_t>(port >> 8);
  p[5] = static_cast<std::uint8_t>(port);
  p[6] = static_cast<std::uint8_t>(remote_port >> 8);
  p[7] = static_cast<std::uint8_t>(remote_port);
  p[8] = 127;
  p[11] = 1;
  if (remote_port != 0) p[24] = 10;
  Put<std::uint32_t>(p, 64, 1000);
  Put<std::uint32_t>(p, 68, inode);
  return p;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes ErrorMsg(std::uint32_t seq, std::int32_t code) {
  Bytes p(20);
  Put<std::int32_t>(p, 0, code);
  return Message(NLMSG_ERROR, seq, p);
}

TEST(DiagRequestTest, AsksForTcpListenersOrEveryUdpSocket) {
  const auto tcp = DiagRequest(AF_INET6, "tcp", 5);
  EXPECT_EQ(tcp.size(), 72u);
  std::uint32_t u32;
  std::uint16_t u16;
  std::memcpy(&u32, tcp.data(), 4);
  EXPECT_EQ(u32, 72u);
  std::memcpy(&u16, tcp.data() + 4, 2);
  EXPECT_EQ(u16, 20);
  std::memcpy(&u16, tcp.data() + 6, 2);
  EXPECT_EQ(u16, 0x301);
  std::memcpy(&u32, tcp.data() + 8, 4);
  EXPECT_EQ(u32, 5u);
  EXPECT_EQ(tcp[16], 10);
  EXPECT_EQ(tcp[17], 6);
  std::memcpy(&u32, tcp.data() + 20, 4);
  EXPECT_EQ(u32, 1024u);
  for (std::size_t i = 24; i < 64; ++i) EXPECT_EQ(tcp[i], 0) << i;
  for (std::size_t i = 64; i < 72; ++i) EXPECT_EQ(tcp[i], 0xFF) << i;

  const auto udp = DiagRequest(AF_INET, "udp", 6);
  EXPECT_EQ(udp[16], 2);
  EXPECT_EQ(udp[17], 17);
  std::memcpy(&u32, udp.data() + 20, 4);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
}

TEST(ParseNetlinkDatagramTest, ReadsSocketsUntilTheDumpIsDone) {
  const Bytes data = Cat({Message(SOCK_DIAG_BY_FAMILY, 3, DiagMsg(AF_INET, 22, 100)), ErrorMsg(3, 0),
                          Message(SOCK_DIAG_BY_FAMILY, 3, DiagMsg(AF_INET, 0, 101)),
                          Message(NLMSG_NOOP, 3, DiagMsg(AF_INET, 23, 102)),
                          Message(SOCK_DIAG_BY_FAMILY, 3, DiagMsg(AF_INET, 53, 103, 9999))});
  auto parsed = ParseNetlinkDatagram(data, 3);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_FALSE(parsed->done);
  // The acknowledgement, the socket on port 0 and the message of another
  // type are passed over.
  ASSERT_EQ(parsed->sockets.size(), 2u);
  const DiagSocket& ssh = parsed->sockets[0];
  EXPECT_EQ(ssh.family, "ipv4");
  EXPECT_EQ(ssh.address.String(), "127.0.0.1");
  EXPECT_EQ(ssh.port, 22);
  EXPECT_EQ(ssh.uid, 1000u);
  EXPECT_EQ(ssh.inode, 100u);
  EXPECT_EQ(parsed->sockets[1].remote_port, 9999);
  EXPECT_EQ(parsed->sockets[1].remote.String(), "10.0.0.0");

  auto done = ParseNetlinkDatagram(Cat({Message(SOCK_DIAG_BY_FAMILY, 3, DiagMsg(AF_INET6, 80, 7)),
                                        Message(NLMSG_DONE, 3, Bytes(4)),
                                        Message(SOCK_DIAG_BY_FAMILY, 3, DiagMsg(AF_INET6, 81, 8))}),
                                   3);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(done->done);
  ASSERT_EQ(done->sockets.size(), 1u);
  EXPECT_EQ(done->sockets[0].family, "ipv6");
  EXPECT_TRUE(ParseNetlinkDatagram({}, 1).has_value());
}

TEST(ParseNetlinkDatagramTest, RefusesBrokenAnswers) {
  struct Case {
    std::string name;
    Bytes data;
    std::string want;
  };
  Bytes long_length = Message(SOCK_DIAG_BY_FAMILY, 1, DiagMsg(AF_INET, 22, 1));
  Put<std::uint32_t>(long_length, 0, 200);
  Bytes short_length = long_length;
  Put<std::uint32_t>(short_length, 0, 15);
  const std::vector<Case> cases = {
      {"another sequence", Message(SOCK_DIAG_BY_FAMILY, 2, DiagMsg(AF_INET, 22, 1)), "netlink sequence 2, want 1"},
      {"interrupted", Message(NLMSG_DONE, 1, Bytes(4), NLM_F_MULTI | NLM_F_DUMP_INTR),
       "socket diagnostic dump interrupted"},
      {"error code", ErrorMsg(1, -EACCES), "socket diagnostics: Permission denied"},
      {"truncated error", Message(NLMSG_ERROR, 1, Bytes(2)), "truncated netlink error"},
      {"trailing header", Cat({Message(NLMSG_NOOP, 1, {}), Bytes(8)}), "trailing truncated netlink header"},
      {"length beyond data", long_length, "malformed netlink message length"},
      {"length below header", short_length, "malformed netlink message length"},
      {"unaligned end", Message(NLMSG_NOOP, 1, Bytes(1), NLM_F_MULTI, 3), "truncated aligned netlink message"},
      {"short inet_diag", Message(SOCK_DIAG_BY_FAMILY, 1, DiagMsg(AF_INET, 22, 1, 0, 71)),
       "inet_diag message: got 71 bytes, want at least 72"},
      {"unknown family", Message(SOCK_DIAG_BY_FAMILY, 1, DiagMsg(AF_UNIX, 22, 1)),
       "inet_diag message: unsupported family 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseNetlinkDatagram(c.data, 1);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Text(), c.want);
  }
  EXPECT_EQ(DecodeDiagMessage(DiagMsg(AF_INET, 0, 1)).error().Text(), "inet_diag message: zero local port");
}

TEST(ListenersFromDiagTest, KeepsUdpWithoutAPeerAndOneRecordPerOwner) {
  DiagSocket bound{.family = "ipv4", .address = net::IpAddress::V4(0, 0, 0, 0), .port = 53,
                   .remote = net::IpAddress::V4(0, 0, 0, 0), .remote_port = 0, .uid = 53, .inode = 1};
  DiagSocket connected = bound;
  connected.remote = net::IpAddress::V4(10, 0, 0, 1);
  connected.remote_port = 53;
  connected.inode = 2;
  DiagSocket unowned = bound;
  unowned.port = 54;
  unowned.inode = 3;
  const std::map<std::uint32_t, std::vector<ProcessIdentity>> owners = {
      {1, {ProcessIdentity{.pid = 10, .tgid = 10, .uid = 0, .cgroup_id = 0, .command = "a"},
           ProcessIdentity{.pid = 11, .tgid = 11, .uid = 0, .cgroup_id = 0, .command = "b"}}},
      {2, {ProcessIdentity{.pid = 12, .tgid = 12, .uid = 0, .cgroup_id = 0, .command = "c"}}}};
  const std::vector<Listener> udp = ListenersFromDiag("udp", 9, {bound, connected, unowned}, owners);
  ASSERT_EQ(udp.size(), 3u);
  EXPECT_EQ(udp[0].owner.command, "a");
  EXPECT_EQ(udp[0].owner.uid, 53u);  // the socket's, not the process's
  EXPECT_EQ(udp[1].owner.command, "b");
  EXPECT_EQ(udp[2].port, 54);
  EXPECT_FALSE(udp[2].owned);
  EXPECT_EQ(udp[2].netns, 9u);
  // A TCP socket is a listener whatever its peer fields say.
  EXPECT_EQ(ListenersFromDiag("tcp", 9, {connected}, owners).size(), 1u);
}

}  // namespace
}  // namespace rarada::sensor::listeningports
