#include "sensor/network/collector/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rarada::sensor::network::collector {
namespace {

using Bytes = std::vector<std::uint8_t>;

void PutLe(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutBe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// An IPv4 SYN from 192.0.2.7:40000 to 198.51.100.1:443 as the XDP program writes it.
Bytes PacketV4() {
  Bytes b(64, 0);
  PutLe(b, 0, 1, 2);
  PutLe(b, 2, 64, 2);
  PutLe(b, 4, 3, 4);
  b[8] = 4;
  b[9] = 0x12;
  PutBe16(b, 10, 443);
  PutBe16(b, 12, 40000);
  PutLe(b, 16, 60, 4);
  PutLe(b, 24, 0x0102030405060708ULL, 8);
  const std::uint8_t local[] = {198, 51, 100, 1}, remote[] = {192, 0, 2, 7};
  for (int i = 0; i < 4; ++i) {
    b[44 + i] = local[i];
    b[60 + i] = remote[i];
  }
  return b;
}

// A send by "nginx" (pid 101, tgid 100) on 2001:db8::1:8443 to 2001:db8::2:51000.
Bytes ProcessV6() {
  Bytes b(104, 0);
  PutLe(b, 0, 1, 2);
  PutLe(b, 2, 104, 2);
  b[4] = 6;
  b[5] = 1;
  b[6] = 16;
  PutLe(b, 8, 101, 4);
  PutLe(b, 12, 100, 4);
  PutLe(b, 16, 33, 4);
  PutLe(b, 24, 4026531840ULL, 8);
  PutLe(b, 32, 0xabcdef0123ULL, 8);
  PutLe(b, 40, 987654321, 8);
  PutBe16(b, 48, 8443);
  PutBe16(b, 50, 51000);
  b[52] = 0x20, b[53] = 0x01, b[54] = 0x0d, b[55] = 0xb8, b[67] = 1;
  b[68] = 0x20, b[69] = 0x01, b[70] = 0x0d, b[71] = 0xb8, b[83] = 2;
  const std::string cmd = "nginx";
  for (std::size_t i = 0; i < cmd.size(); ++i) b[88 + i] = static_cast<std::uint8_t>(cmd[i]);
  return b;
}

net::IpAddress Ip(const char* text) { return *net::ParseIp(text); }

TEST(DecodeEvent, ReadsEveryFieldOfBothFamilies) {
  auto v4 = DecodeEvent(PacketV4());
  ASSERT_TRUE(v4) << v4.error().Text();
  PacketEvent want{.if_index = 3,
                   .family = 4,
                   .tcp_flags = 0x12,
                   .local_port = 443,
                   .remote_port = 40000,
                   .packet_length = 60,
                   .timestamp = 0x0102030405060708ULL,
                   .local = Ip("198.51.100.1"),
                   .remote = Ip("192.0.2.7")};
  EXPECT_EQ(*v4, want);
  EXPECT_EQ(v4->local.size(), 4u);

  Bytes b = PacketV4();
  b[8] = 6;
  b[32] = 0xfe, b[33] = 0x80, b[47] = 0x0a;  // the v4 bytes 44..47 stay part of the address
  b[48] = 0xfe, b[49] = 0x80, b[63] = 0x0b;
  auto v6 = DecodeEvent(b);
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(v6->local, Ip("fe80::c633:640a"));
  EXPECT_EQ(v6->remote, Ip("fe80::c000:20b"));
}

struct BadCase {
  const char* name;
  std::function<void(Bytes&)> mutate;
  std::string want;
};

TEST(DecodeEvent, RefusesBrokenRecords) {
  const BadCase cases[] = {
      {"three bytes", [](Bytes& b) { b.resize(3); }, "network event: truncated header"},
      {"empty", [](Bytes& b) { b.clear(); }, "network event: truncated header"},
      {"version 2", [](Bytes& b) { PutLe(b, 0, 2, 2); }, "network event: version 2, want 1"},
      {"63 bytes", [](Bytes& b) { b.resize(63); },
       "network event: size field 64 and record length 63, want 64"},
      {"65 bytes", [](Bytes& b) { b.push_back(0); },
       "network event: size field 64 and record length 65, want 64"},
      {"size field 65", [](Bytes& b) { PutLe(b, 2, 65, 2); },
       "network event: size field 65 and record length 64, want 64"},
      {"family 5", [](Bytes& b) { b[8] = 5; }, "network event: address family 5"},
      {"family 0", [](Bytes& b) { b[8] = 0; }, "network event: address family 0"},
  };
  for (const auto& c : cases) {
    Bytes b = PacketV4();
    c.mutate(b);
    auto got = DecodeEvent(b);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(DecodeProcessEvent, ReadsEveryFieldOfBothFamilies) {
  auto v6 = DecodeProcessEvent(ProcessV6());
  ASSERT_TRUE(v6) << v6.error().Text();
  ProcessEvent want;
  want.tuple = {.net_ns = 4026531840ULL,
                .family = 6,
                .local = Ip("2001:db8::1"),
                .remote = Ip("2001:db8::2"),
                .local_port = 8443,
                .remote_port = 51000};
  want.timestamp = 987654321;
  want.state = 1;
  want.identity = {.pid = 101, .tgid = 100, .uid = 33, .cgroup_id = 0xabcdef0123ULL, .command = "nginx"};
  EXPECT_EQ(*v6, want);

  Bytes b = ProcessV6();
  b[4] = 4;
  const std::uint8_t local[] = {10, 0, 0, 1}, remote[] = {10, 0, 0, 2};
  for (int i = 0; i < 4; ++i) {
    b[64 + i] = local[i];
    b[80 + i] = remote[i];
  }
  auto v4 = DecodeProcessEvent(b);
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ(v4->tuple.local, Ip("10.0.0.1"));
  EXPECT_EQ(v4->tuple.remote, Ip("10.0.0.2"));
  EXPECT_EQ(v4->tuple.local.size(), 4u);
}

TEST(DecodeProcessEvent, CommandIsCutToItsLengthAndLosesTrailingNuls) {
  struct Case {
    const char* name;
    std::string field;  // the 16 command bytes (shorter: NUL-padded)
    std::uint8_t len;
    std::string want;
  };
  const Case cases[] = {
      {"length 4 of a longer name", "postgres", 4, "post"},
      {"NUL padding removed", "sshd", 16, "sshd"},
      {"full 16 bytes", "abcdefghijklmnop", 16, "abcdefghijklmnop"},
      {"length 0", "nginx", 0, ""},
  };
  for (const auto& c : cases) {
    Bytes b = ProcessV6();
    for (std::size_t i = 0; i < 16; ++i) b[88 + i] = i < c.field.size() ? c.field[i] : 0;
    b[6] = c.len;
    auto got = DecodeProcessEvent(b);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->identity.command, c.want) << c.name;
  }
}

TEST(DecodeProcessEvent, RefusesBrokenRecords) {
  const BadCase cases[] = {
      {"two bytes", [](Bytes& b) { b.resize(2); }, "process event: truncated header"},
      {"version 0", [](Bytes& b) { PutLe(b, 0, 0, 2); }, "process event: version 0, want 1"},
      {"103 bytes", [](Bytes& b) { b.resize(103); },
       "process event: size field 104 and record length 103, want 104"},
      {"size field 64", [](Bytes& b) { PutLe(b, 2, 64, 2); },
       "process event: size field 64 and record length 104, want 104"},
      {"command length 17", [](Bytes& b) { b[6] = 17; }, "process event: command length exceeds 16"},
      // The command length is tested before the family.
      {"command length and family", [](Bytes& b) { b[6] = 200, b[4] = 2; },
       "process event: command length exceeds 16"},
      {"family 2", [](Bytes& b) { b[4] = 2; }, "process event: address family 2"},
  };
  for (const auto& c : cases) {
    Bytes b = ProcessV6();
    c.mutate(b);
    auto got = DecodeProcessEvent(b);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace rarada::sensor::network::collector
