#include "sensor/network/aggregator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace rarada::sensor::network {
namespace {

net::IpAddress Ip(const char* text) { return *net::ParseIp(text); }

collector::PacketEvent Syn(std::uint16_t port, const char* remote, std::uint32_t length = 60) {
  collector::PacketEvent e;
  e.family = net::ParseIp(remote)->size() == 4 ? 4 : 6;
  e.local_port = port;
  e.remote_port = 40000;
  e.packet_length = length;
  e.remote = Ip(remote);
  e.local = e.family == 4 ? Ip("198.51.100.1") : Ip("2001:db8::1");
  return e;
}

// "443 attempts=2 bytes=120 prefixes=1 dropped=0" per summary.
std::vector<std::string> Brief(const std::vector<Observation>& seen) {
  std::vector<std::string> out;
  for (const Observation& o : seen) {
    EXPECT_EQ(o.kind, "connection-summary");
    EXPECT_EQ(sensor::StatusText(o.status), "up");
    EXPECT_EQ(o.message, "network ingress connection attempts observed");
    EXPECT_EQ(o.keys.size(), 5u);
    out.push_back(fmt::format("{} attempts={} bytes={} prefixes={} dropped={}", o.keys.at("local_port").AsInt(),
                              o.keys.at("attempts").AsInt(), o.keys.at("bytes").AsInt(),
                              o.keys.at("unique_remote_prefixes").AsInt(), o.keys.at("prefixes_dropped").AsInt()));
  }
  return out;
}

TEST(RemotePrefixTest, MasksEachFamilyToItsOwnLength) {
  struct Case {
    const char* address;
    int v4;
    int v6;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"192.0.2.200", 24, 64, "192.0.2.0/24"},
      {"192.0.2.200", 32, 64, "192.0.2.200/32"},
      {"192.0.2.200", 0, 64, "0.0.0.0/0"},
      {"192.0.2.255", 27, 64, "192.0.2.224/27"},
      {"2001:db8:1:2:3:4:5:6", 24, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 24, 52, "2001:db8:1::/52"},
      {"2001:db8:1:2:3:4:5:6", 24, 128, "2001:db8:1:2:3:4:5:6/128"},
      {"2001:db8:1:2:3:4:5:6", 24, 0, "::/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto p = RemotePrefix(Ip(c.address), c.v4, c.v6);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->String(), c.want);
  }
  // Both families' zero prefixes hold no address bits, yet stay apart.
  EXPECT_NE(*RemotePrefix(Ip("192.0.2.1"), 0, 0), *RemotePrefix(Ip("::"), 0, 0));
  EXPECT_FALSE(RemotePrefix(net::IpAddress(), 24, 64).has_value());
  EXPECT_FALSE(RemotePrefix(Ip("192.0.2.1"), 33, 64).has_value());
}

TEST(AggregatorTest, CountsAttemptsBytesAndPrefixesPerPortAndWindow) {
  struct Case {
    std::string name;
    std::int64_t budget;
    std::vector<collector::PacketEvent> events;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no packet, no summary", 4096, {}, {}},
      {"one /24 and another, ports ascending",
       4096,
       {Syn(443, "192.0.2.10", 60), Syn(22, "192.0.2.10", 52), Syn(443, "192.0.2.200", 40), Syn(443, "192.0.3.1")},
       {"22 attempts=1 bytes=52 prefixes=1 dropped=0", "443 attempts=3 bytes=160 prefixes=2 dropped=0"}},
      {"the two families never share a prefix",
       4096,
       {Syn(80, "192.0.2.1"), Syn(80, "2001:db8::7"), Syn(80, "2001:db8::8")},
       {"80 attempts=3 bytes=180 prefixes=2 dropped=0"}},
      {"a budget of one keeps the first prefix and counts the others",
       1,
       {Syn(80, "192.0.2.1"), Syn(80, "203.0.113.1"), Syn(80, "192.0.2.99"), Syn(80, "198.51.100.1"),
        Syn(81, "203.0.113.1")},
       {"80 attempts=4 bytes=240 prefixes=1 dropped=2", "81 attempts=1 bytes=60 prefixes=1 dropped=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Aggregator agg(24, 64, c.budget);
    for (const auto& e : c.events) ASSERT_TRUE(agg.Add(e).has_value());
    EXPECT_EQ(Brief(agg.Flush()), c.want);
    // The next window starts empty.
    EXPECT_TRUE(agg.Flush().empty());
  }
}

TEST(AggregatorTest, AnAddressWithoutAPrefixCountsNothing) {
  Aggregator agg(24, 64, 16);
  collector::PacketEvent e = Syn(80, "192.0.2.1");
  e.remote = net::IpAddress();
  EXPECT_FALSE(agg.Add(e).has_value());
  EXPECT_TRUE(agg.Flush().empty());
}

}  // namespace
}  // namespace rarada::sensor::network
