// The XDP program run by the kernel on crafted frames (BPF_PROG_TEST_RUN):
// what it records, what it counts, and that every frame passes.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <net/if.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "sensor/network/bpf/objects.h"
#include "sensor/network/bpf/record_layout.h"
#include "sensor/network/bpf/test_frames.h"

namespace rarada::sensor::network::bpf {
namespace {

using namespace testframes;

class XdpProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto objects = LoadObjects();
    ASSERT_TRUE(objects) << objects.error().Text();
    objects_ = std::move(*objects);
    ring_ = ring_buffer__new(objects_.Events(), &XdpProgram::OnRecord, &records_, nullptr);
    ASSERT_NE(ring_, nullptr);
  }
  void TearDown() override { ring_buffer__free(ring_); }

  static int OnRecord(void* ctx, void* data, size_t size) {
    auto* out = static_cast<std::vector<Bytes>*>(ctx);
    auto* p = static_cast<std::uint8_t*>(data);
    out->emplace_back(p, p + size);
    return 0;
  }

  void Watch(std::vector<std::uint16_t> ports) {
    for (std::uint16_t port : ports) ASSERT_TRUE(Update(objects_.AllowedPorts(), port, std::uint8_t{1}));
    ASSERT_TRUE(Update(objects_.Config(), std::uint32_t{0}, std::uint8_t{1}));
  }

  std::array<std::uint64_t, STAT_COUNT> Stats() {
    std::array<std::uint64_t, STAT_COUNT> out{};
    for (std::uint32_t i = 0; i < STAT_COUNT; ++i) {
      auto v = Lookup<std::uint64_t>(objects_.Stats(), i);
      EXPECT_TRUE(v);
      out[i] = v ? *v : 0;
    }
    return out;
  }

  // Runs the program `repeat` times on `frame`; its verdict.
  std::uint32_t Run(Bytes frame, std::uint32_t repeat = 1) {
    std::uint32_t verdict = 0;
    int err = RunXdp(objects_.ObserveIngress(), std::move(frame), repeat, verdict);
    EXPECT_EQ(err, 0) << std::strerror(err);
    return verdict;
  }

  std::vector<Bytes> Drain() {
    records_.clear();
    ring_buffer__consume(ring_);
    return std::move(records_);
  }

  Objects objects_;
  ring_buffer* ring_ = nullptr;
  std::vector<Bytes> records_;
};

std::uint16_t Port(const rr_event& ev, std::uint16_t rr_event::*field) {
  auto* p = reinterpret_cast<const std::uint8_t*>(&(ev.*field));
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

TEST_F(XdpProgram, RecordsSynsAndCountsWhatItCannotRead) {
  struct Case {
    const char* name;
    Bytes frame;
    bool recorded;
    std::optional<int> counted;  // the stats index raised, if any
  };
  const Bytes syn = Tcp(40000, 443, kSyn);
  const Case cases[] = {
      {"IPv4 SYN", Eth(0x0800, Ipv4(syn)), true, {}},
      {"SYN-ACK handled like a SYN", Eth(0x0800, Ipv4(Tcp(443, 40000, kSyn | kAck))), true, {}},
      {"bare ACK", Eth(0x0800, Ipv4(Tcp(40000, 443, kAck))), false, {}},
      {"RST", Eth(0x0800, Ipv4(Tcp(40000, 443, kRst))), false, {}},
      {"UDP", Eth(0x0800, Ipv4(Bytes(8, 0), {.proto = 17})), false, {}},
      {"ARP", Eth(0x0806, Bytes(28, 0)), false, {}},
      {"other EtherType", Eth(0x88cc, Bytes(40, 0)), false, STAT_ETHERNET},
      {"one VLAN tag", Eth(0x0800, Ipv4(syn), {0x8100}), true, {}},
      {"two VLAN tags (802.1ad outer)", Eth(0x0800, Ipv4(syn), {0x88a8, 0x8100}), true, {}},
      {"three VLAN tags", Eth(0x0800, Ipv4(syn), {0x88a8, 0x8100, 0x8100}), false, STAT_VLAN},
      {"VLAN tag cut short", Cut(Eth(0x0800, {}, {0x8100}), 16), false, STAT_VLAN},
      {"IPv4 options (ihl 6)", Eth(0x0800, Ipv4(syn, {.ihl = 6})), true, {}},
      {"IPv4 options (ihl 15)", Eth(0x0800, Ipv4(syn, {.ihl = 15})), true, {}},
      {"IPv4 ihl below 5", Eth(0x0800, Ipv4(syn, {.ihl = 4})), false, STAT_IPV4_HEADER},
      {"IPv4 version 6 in an IPv4 frame", Eth(0x0800, Ipv4(syn, {.version = 6})), false, STAT_IPV4_HEADER},
      {"IPv4 header cut", Cut(Eth(0x0800, Ipv4(syn)), 14 + 19), false, STAT_IPV4_HEADER},
      {"first fragment (MF, offset 0)", Eth(0x0800, Ipv4(syn, {.frag = 0x2000})), true, {}},
      {"later fragment", Eth(0x0800, Ipv4(syn, {.frag = 0x0001})), false, STAT_IPV4_FRAGMENT},
      {"TCP header cut", Cut(Eth(0x0800, Ipv4(syn)), 14 + 20 + 19), false, STAT_TCP_HEADER},
      {"TCP data offset 4", Eth(0x0800, Ipv4(Tcp(40000, 443, kSyn, 4))), false, STAT_TCP_HEADER},
      {"TCP after options cut", Cut(Eth(0x0800, Ipv4(syn, {.ihl = 15})), 14 + 60 + 10), false, STAT_TCP_HEADER},
      {"IPv6 SYN", Eth(0x86dd, Ipv6(6, syn)), true, {}},
      {"IPv6 four extension headers",
       Eth(0x86dd, Ipv6(0, Concat({Ext(60), Ext(43), Ext(44), Ext(6), syn}))), true, {}},
      {"IPv6 five extension headers",
       Eth(0x86dd, Ipv6(0, Concat({Ext(60), Ext(43), Ext(44), Ext(60), Ext(6), syn}))), false,
       STAT_IPV6_EXTENSION},
      {"IPv6 16-byte hop-by-hop", Eth(0x86dd, Ipv6(0, Concat({Ext(6, 1), syn}))), false, STAT_IPV6_EXTENSION},
      {"IPv6 later fragment", Eth(0x86dd, Ipv6(44, Concat({Ext(6, 0, 0x0008), syn}))), false,
       STAT_IPV6_EXTENSION},
      {"IPv6 first fragment (M flag)", Eth(0x86dd, Ipv6(44, Concat({Ext(6, 0, 0x0001), syn}))), true, {}},
      {"IPv6 extension cut", Cut(Eth(0x86dd, Ipv6(60, Ext(6))), 14 + 40 + 1), false, STAT_IPV6_EXTENSION},
      {"IPv6 header cut", Cut(Eth(0x86dd, Ipv6(6, syn)), 14 + 39), false, STAT_IPV6_EXTENSION},
      {"IPv6 UDP", Eth(0x86dd, Ipv6(17, Bytes(8, 0))), false, {}},
      {"IPv6 TCP header cut", Cut(Eth(0x86dd, Ipv6(6, syn)), 14 + 40 + 12), false, STAT_TCP_HEADER},
  };
  for (const Case& c : cases) {
    auto before = Stats();
    EXPECT_EQ(Run(c.frame), XDP_PASS) << c.name;
    auto after = Stats();
    for (int i = 0; i < STAT_COUNT; ++i) {
      EXPECT_EQ(after[i] - before[i], c.counted == i ? 1u : 0u) << c.name << ": counter " << i;
    }
    EXPECT_EQ(Drain().size(), c.recorded ? 1u : 0u) << c.name;
  }
}

TEST_F(XdpProgram, WritesTheRecordLayout) {
  Run(Eth(0x0800, Ipv4(Tcp(40000, 443, kSyn | kAck), {.ihl = 6})));
  Run(Eth(0x86dd, Ipv6(60, Concat({Ext(6), Tcp(50000, 8443, kSyn)}))));
  auto records = Drain();
  ASSERT_EQ(records.size(), 2u);
  for (const Bytes& r : records) ASSERT_EQ(r.size(), sizeof(rr_event));

  rr_event v4, v6;
  std::memcpy(&v4, records[0].data(), sizeof v4);
  std::memcpy(&v6, records[1].data(), sizeof v6);
  EXPECT_EQ(v4.version, 1);
  EXPECT_EQ(v4.size, 64);
  EXPECT_EQ(v4.ifindex, if_nametoindex("lo"));
  EXPECT_EQ(v4.family, 4);
  EXPECT_EQ(v4.tcp_flags, kSyn | kAck);
  EXPECT_EQ(Port(v4, &rr_event::local_port), 443);
  EXPECT_EQ(Port(v4, &rr_event::remote_port), 40000);
  EXPECT_EQ(v4.packet_len, 24u + 20u);
  EXPECT_NE(v4.timestamp_ns, 0u);
  const std::array<std::uint8_t, 16> local4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 198, 51, 100, 1};
  const std::array<std::uint8_t, 16> remote4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 7};
  EXPECT_EQ(0, std::memcmp(v4.local_addr, local4.data(), 16));
  EXPECT_EQ(0, std::memcmp(v4.remote_addr, remote4.data(), 16));
  EXPECT_EQ(v4.pad0, 0);
  EXPECT_EQ(v4.pad1, 0u);

  EXPECT_EQ(v6.family, 6);
  EXPECT_EQ(Port(v6, &rr_event::local_port), 8443);
  EXPECT_EQ(v6.packet_len, 8u + 20u + 40u);
  EXPECT_EQ(v6.local_addr[15], 1);
  EXPECT_EQ(v6.remote_addr[15], 7);
  EXPECT_EQ(v6.local_addr[0], 0x20);
  EXPECT_GE(v6.timestamp_ns, v4.timestamp_ns);
}

TEST_F(XdpProgram, PortFilterRecordsOnlyWatchedPorts) {
  auto syn_to = [](std::uint16_t port) { return Eth(0x0800, Ipv4(Tcp(40000, port, kSyn))); };
  // Ports in the map count for nothing until the filter is switched on.
  ASSERT_TRUE(Update(objects_.AllowedPorts(), std::uint16_t{80}, std::uint8_t{1}));
  Run(syn_to(22));
  EXPECT_EQ(Drain().size(), 1u);

  Watch({80, 443});
  for (auto [port, want] : {std::pair{80, 1u}, {443, 1u}, {22, 0u}, {8080, 0u}}) {
    Run(syn_to(static_cast<std::uint16_t>(port)));
    EXPECT_EQ(Drain().size(), want) << port;
  }
}

TEST_F(XdpProgram, FullRingLosesTheRecordCountsItAndPassesTheFrame) {
  // Each record takes 64 bytes plus an 8-byte header of the 1 MiB ring.
  const std::uint32_t fit = (1u << 20) / (64 + 8);
  auto before = Stats();
  EXPECT_EQ(Run(Eth(0x0800, Ipv4(Tcp(40000, 443, kSyn))), fit + 100), XDP_PASS);
  auto after = Stats();
  EXPECT_EQ(after[STAT_RING_OUTPUT] - before[STAT_RING_OUTPUT], 100u);
  EXPECT_EQ(Drain().size(), fit);
}

}  // namespace
}  // namespace rarada::sensor::network::bpf
