#include "addon/icmpping/echo.h"

#include <gtest/gtest.h>

namespace rarada::addon::icmpping {
namespace {

TEST(EchoCodecTest, RequestOnTheWire) {
  const std::string v4 = EncodeEchoRequest(false, 0x1234, 0x0102, /*checksum=*/true);
  ASSERT_EQ(v4.size(), 40u);
  EXPECT_EQ(static_cast<std::uint8_t>(v4[0]), 8);
  EXPECT_EQ(v4[1], 0);
  EXPECT_EQ(v4.substr(4, 4), std::string("\x12\x34\x01\x02", 4));
  EXPECT_EQ(v4.substr(8), std::string(32, '\0'));
  // A message carrying its own checksum sums to zero.
  EXPECT_EQ(InternetChecksum(v4), 0);
  EXPECT_NE(v4.substr(2, 2), std::string(2, '\0'));

  const std::string v6 = EncodeEchoRequest(true, 7, 1, /*checksum=*/false);
  EXPECT_EQ(static_cast<std::uint8_t>(v6[0]), 128);
  EXPECT_EQ(v6.substr(2, 2), std::string(2, '\0'));
  auto parsed = ParseEcho(v6, kProtoIcmpv6);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, 7);
  EXPECT_EQ(parsed->seq, 1);
}

TEST(EchoCodecTest, ChecksumOfAnOddLength) {
  // RFC 1071's example words, with one trailing byte padded by a zero.
  EXPECT_EQ(InternetChecksum(std::string("\x00\x01\xf2\x03\xf4\xf5\xf6\xf7", 8)), static_cast<std::uint16_t>(~0xddf2));
  EXPECT_EQ(InternetChecksum(std::string("\x01", 1)), static_cast<std::uint16_t>(~0x0100));
}

TEST(EchoCodecTest, ReadsOnlyWhatIsThere) {
  struct Case {
    std::string name;
    std::string message;
    int protocol;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"empty", "", kProtoIcmp, false},
      {"short header", std::string("\x00\x00\x00\x00\x00\x01\x00", 7), kProtoIcmp, false},
      {"echo reply", std::string("\x00\x00\x00\x00\x00\x01\x00\x02", 8), kProtoIcmp, true},
      {"unreachable", std::string("\x03\x03\x00\x00\x00\x00\x00\x00", 8), kProtoIcmp, false},
      {"v6 reply", std::string("\x81\x00\x00\x00\x00\x01\x00\x02", 8), kProtoIcmpv6, true},
      {"v4 type on v6", std::string("\x00\x00\x00\x00\x00\x01\x00\x02", 8), kProtoIcmpv6, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseEcho(c.message, c.protocol).has_value(), c.parses) << c.name;
}

TEST(EchoCodecTest, StripsTheIpv4Header) {
  std::string header(20, '\0');
  header[0] = 0x45;
  EXPECT_EQ(StripIpv4Header(header + "icmp"), "icmp");
  std::string with_options(24, '\0');
  with_options[0] = 0x46;
  EXPECT_EQ(StripIpv4Header(with_options + "icmp"), "icmp");

  std::string too_long = header;
  too_long[0] = 0x4f;  // 60 bytes of header in a 24-byte datagram
  EXPECT_FALSE(StripIpv4Header(too_long + "icmp"));
  std::string too_short = header;
  too_short[0] = 0x44;
  EXPECT_FALSE(StripIpv4Header(too_short + "icmp"));
  std::string v6 = header;
  v6[0] = 0x65;
  EXPECT_FALSE(StripIpv4Header(v6 + "icmp"));
  EXPECT_FALSE(StripIpv4Header(header.substr(0, 19)));
}

}  // namespace
}  // namespace rarada::addon::icmpping
