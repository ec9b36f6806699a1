#include "guard/blocked.h"

#include <gtest/gtest.h>

namespace rarada::guard {
namespace {

TEST(BlockedRangesTest, TableInOrder) {
  std::vector<std::string> texts;
  for (const auto& r : BlockedRanges()) texts.push_back(r.String());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "0.0.0.0/8",      "10.0.0.0/8",     "127.0.0.0/8",      "169.254.0.0/16", "172.16.0.0/12",
                       "192.168.0.0/16", "192.0.0.0/24",   "100.64.0.0/10",    "::1/128",        "::/128",
                       "fc00::/7",       "fe80::/10",      "ff00::/8",         "198.18.0.0/15",  "240.0.0.0/4",
                       "64:ff9b::/96",   "64:ff9b:1::/48", "2002::/16",        "2001::/32",      "::/96",
                       "::ffff:0:0:0/96", "fec0::/10",     "168.63.129.16/32", "192.88.99.0/24",
                   }));
}

TEST(IsBlockedIPTest, EdgesOfEveryRange) {
  struct Case {
    std::string ip;
    bool blocked;
  };
  const std::vector<Case> cases = {
      // The classes, whatever the table says.
      {"0.0.0.0", true}, {"::", true}, {"127.0.0.1", true}, {"::1", true}, {"169.254.169.254", true},
      {"fe80::1", true}, {"224.0.0.1", true}, {"239.255.255.255", true}, {"ff02::1", true}, {"ff0e::1", true},
      {"255.255.255.255", true},
      // 0.0.0.0/8
      {"0.255.255.255", true}, {"1.0.0.0", false},
      // 10.0.0.0/8
      {"9.255.255.255", false}, {"10.0.0.0", true}, {"10.1.2.3", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
      // 127.0.0.0/8
      {"126.255.255.255", false}, {"127.255.255.255", true}, {"128.0.0.0", false},
      // 169.254.0.0/16
      {"169.253.255.255", false}, {"169.254.0.0", true}, {"169.255.0.0", false},
      // 172.16.0.0/12
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      // 192.168.0.0/16
      {"192.167.255.255", false}, {"192.168.1.1", true}, {"192.169.0.0", false},
      // 192.0.0.0/24
      {"192.0.0.255", true}, {"192.0.1.0", false}, {"192.0.2.7", false},
      // 100.64.0.0/10
      {"100.63.255.255", false}, {"100.64.0.1", true}, {"100.127.255.255", true}, {"100.128.0.0", false},
      // fc00::/7
      {"fbff:ffff::1", false}, {"fc00::1", true}, {"fdff:ffff::1", true}, {"fe00::1", false},
      // fe80::/10 (also link-local by class) and fec0::/10
      {"febf:ffff::1", true}, {"fec0::1", true}, {"feff:ffff::1", true},
      // ff00::/8
      {"ff00::", true}, {"feff::", true},  // below ff00::/8 lies fec0::/10
      // 198.18.0.0/15
      {"198.17.255.255", false}, {"198.18.0.1", true}, {"198.19.255.255", true}, {"198.20.0.0", false},
      // 240.0.0.0/4
      {"239.255.255.254", true}, {"240.0.0.1", true}, {"255.255.255.254", true},
      // 64:ff9b::/96 and 64:ff9b:1::/48
      {"64:ff9b::1", true}, {"64:ff9b::ffff:ffff", true}, {"64:ff9b::1:0:0", false}, {"64:ff9b:1::1", true},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true}, {"64:ff9b:2::1", false},
      // 2002::/16
      {"2002::1", true}, {"2002:ffff::1", true}, {"2003::1", false}, {"2001:ffff::1", false},
      // 2001::/32 ends before 2001:db8::/32
      {"2001::1", true}, {"2001:0:ffff::1", true}, {"2001:1::1", false}, {"2001:db8::1", false},
      // ::/96 (IPv4-compatible) and ::ffff:0:0:0/96 (IPv4-translated)
      {"::2", true}, {"::ffff:ffff", true}, {"::1:0:0", false}, {"::ffff:0:1.2.3.4", true},
      {"::fffe:0:1.2.3.4", false},
      // 168.63.129.16/32
      {"168.63.129.15", false}, {"168.63.129.16", true}, {"168.63.129.17", false},
      // 192.88.99.0/24
      {"192.88.98.255", false}, {"192.88.99.1", true}, {"192.88.100.0", false},
      // IPv4-mapped addresses are judged as IPv4.
      {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:169.254.1.1", true},
      {"::ffff:198.51.100.7", false}, {"::ffff:203.0.113.10", false},
      // Allowed public addresses.
      {"198.51.100.7", false}, {"203.0.113.10", false}, {"8.8.8.8", false}, {"2606:4700::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = net::ParseIp(c.ip);
    ASSERT_TRUE(ip.has_value()) << ip.error().Text();
    EXPECT_EQ(IsBlockedIP(*ip), c.blocked);
    // The 16-byte form of an IPv4 address is judged the same.
    EXPECT_EQ(IsBlockedIP(ip->To16()), c.blocked);
  }
}

TEST(IsBlockedIPTest, EmptyAddressIsBlocked) { EXPECT_TRUE(IsBlockedIP(net::IpAddress())); }

TEST(ErrBlockedTest, TextAndIdentity) {
  EXPECT_EQ(ErrBlocked().Text(), "refusing to dial a blocked address");
  EXPECT_TRUE(base::Is(base::Wrap("dial", ErrBlocked()), ErrBlocked()));
  EXPECT_FALSE(base::Is(base::Error::New("refusing to dial a blocked address"), ErrBlocked()));
}

}  // namespace
}  // namespace rarada::guard
