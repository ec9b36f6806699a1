#include "net/ip.h"

#include <gtest/gtest.h>

namespace rarada::net {
namespace {

TEST(ParseIpTest, TextFormRoundTrips) {
  struct Case {
    std::string in;
    std::string text;  // String()
    std::size_t size;
    std::string zone;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "0.0.0.0", 4, ""},
      {"192.0.2.7", "192.0.2.7", 4, ""},
      {"10.99.100.9", "10.99.100.9", 4, ""},
      {"255.255.255.255", "255.255.255.255", 4, ""},
      {"::", "::", 16, ""},
      {"::1", "::1", 16, ""},
      {"2001:DB8::1", "2001:db8::1", 16, ""},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 16, ""},
      // Only a run of two or more zero groups shortens; the first longest wins.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 16, ""},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 16, ""},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16, ""},
      {"1::", "1::", 16, ""},
      {"fe80::1%eth0", "fe80::1", 16, "eth0"},
      {"fe80::1%2", "fe80::1", 16, "2"},
      // IPv4-mapped addresses print as IPv4, the zone aside.
      {"::ffff:192.0.2.7", "192.0.2.7", 16, ""},
      {"::ffff:c000:0207", "192.0.2.7", 16, ""},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 16, ""},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 16, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIp(c.in);
    ASSERT_TRUE(ip.has_value()) << ip.error().Text();
    EXPECT_EQ(ip->String(), c.text);
    EXPECT_EQ(ip->size(), c.size);
    EXPECT_EQ(ip->zone(), c.zone);
  }
}

TEST(ParseIpTest, RefusesMalformedLiterals) {
  const std::vector<std::string> bad = {
      "", "example.com", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "1.2.3.256", "1..2.3", ".1.2.3", "1.2.3.",
      "1.2.3.4%eth0", "1.2.3.-4", "::1%", ":::", "1:::2", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
      ":1::", "1:", "::ffff:1.2.3", "::g", "[::1]", "%eth0", "1:2:3:4:5:6:7:8::",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseIp(text).has_value());
  }
}

TEST(ParseIpTest, ErrorNamesInputAndProblem) {
  EXPECT_EQ(ParseIp("01.2.3.4").error().Text(), R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)");
  EXPECT_EQ(ParseIp("db").error().Text(), R"(ParseAddr("db"): unable to parse IP)");
}

TEST(IpAddressTest, Classes) {
  struct Case {
    std::string in;
    bool unspecified, loopback, multicast, ll_unicast, ll_multicast, mapped;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", true, false, false, false, false, false},
      {"::", true, false, false, false, false, false},
      {"::ffff:0.0.0.0", true, false, false, false, false, true},
      {"127.0.0.1", false, true, false, false, false, false},
      {"127.255.0.9", false, true, false, false, false, false},
      {"::1", false, true, false, false, false, false},
      {"::ffff:127.0.0.1", false, true, false, false, false, true},
      {"224.0.0.1", false, false, true, false, true, false},
      {"224.0.1.1", false, false, true, false, false, false},
      {"239.255.255.255", false, false, true, false, false, false},
      {"ff02::1", false, false, true, false, true, false},
      {"ff05::2", false, false, true, false, false, false},
      {"169.254.169.254", false, false, false, true, false, false},
      {"fe80::1", false, false, false, true, false, false},
      {"febf::1", false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, false, false},
      {"192.0.2.7", false, false, false, false, false, false},
      {"::2", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIp(c.in).value();
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified);
    EXPECT_EQ(ip.IsLoopback(), c.loopback);
    EXPECT_EQ(ip.IsMulticast(), c.multicast);
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.ll_unicast);
    EXPECT_EQ(ip.IsLinkLocalMulticast(), c.ll_multicast);
    EXPECT_EQ(ip.IsV4Mapped(), c.mapped);
  }
}

TEST(IpAddressTest, FourAndSixteenByteForms) {
  auto v4 = IpAddress::V4(192, 0, 2, 7);
  auto mapped = v4.To16();
  EXPECT_EQ(mapped.size(), 16u);
  EXPECT_TRUE(mapped.IsV4Mapped());
  EXPECT_EQ(mapped.To4(), v4);
  EXPECT_EQ(mapped.String(), "192.0.2.7");
  EXPECT_FALSE(ParseIp("2001:db8::1")->To4().has_value());
  EXPECT_EQ(ParseIp("fe80::1%eth0")->StringWithZone(), "fe80::1%eth0");
  EXPECT_EQ(IpAddress().String(), "<nil>");
  EXPECT_TRUE(IpAddress::FromBytes(std::vector<std::uint8_t>{1, 2, 3}).empty());
}

TEST(IpPrefixTest, ContainsWithinFamilyOnly) {
  struct Case {
    std::string prefix;
    std::string ip;
    bool in;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},  // mapped counts as IPv4
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"172.16.0.0/12", "172.15.255.255", false},
      {"168.63.129.16/32", "168.63.129.16", true},
      {"168.63.129.16/32", "168.63.129.17", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/96", "::102:304", true},
      {"::/96", "1.2.3.4", false},  // an IPv6 range holds no IPv4 address
      {"::/96", "::ffff:1.2.3.4", false},
      {"2001::/32", "2001:0:ffff::1", true},
      {"2001::/32", "2001:db8::1", false},
      {"fe80::/10", "febf:ffff::1", true},
      {"fe80::/10", "fec0::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.ip);
    auto prefix = ParsePrefix(c.prefix);
    ASSERT_TRUE(prefix.has_value()) << prefix.error().Text();
    EXPECT_EQ(prefix->Contains(ParseIp(c.ip).value()), c.in);
  }
}

TEST(IpPrefixTest, ParseMasksAndRefuses) {
  EXPECT_EQ(ParsePrefix("10.1.2.3/8")->String(), "10.0.0.0/8");
  EXPECT_EQ(ParsePrefix("64:ff9b:1::/48")->String(), "64:ff9b:1::/48");
  for (std::string bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/08", "10.0.0.0/", "fe80::%1/64",
                          "x/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePrefix(bad).has_value());
  }
}

}  // namespace
}  // namespace rarada::net
