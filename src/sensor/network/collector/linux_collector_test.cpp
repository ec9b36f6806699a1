// The Linux collector against the real kernel: XDP on a veth pair and on
// loopback inside namespaces the tests make, real TCP connections, and what
// `ip link` shows once the collector is gone.
#include <arpa/inet.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "sensor/network/bpf/objects.h"
#include "sensor/network/bpf/test_frames.h"
#include "sensor/network/collector/collector.h"
#include "sensor/network/collector/records.h"
#include "tests/support/net_namespace.h"

namespace rarada::sensor::network::collector {
namespace {

using testing::NetNamespace;

std::unique_ptr<NetNamespace> MakeNamespace(const std::string& label) {
  auto ns = NetNamespace::Create(label);
  EXPECT_TRUE(ns) << ns.error().Text();
  return ns ? std::move(*ns) : nullptr;
}

// Opens the collector from a thread inside `ns`, so the interface names are
// that namespace's.
base::Expected<std::unique_ptr<Collector>> OpenIn(const NetNamespace& ns, CollectorSettings settings) {
  base::Expected<std::unique_ptr<Collector>> out = base::Fail("not run");
  if (auto ran = ns.RunInside([&] { out = OpenPlatformCollector(base::Background(), settings); }); !ran) {
    return base::Fail(ran.error());
  }
  return out;
}

std::string LinkShow(const NetNamespace& ns, const std::string& ifname) {
  auto out = ns.Ip({"link", "show", "dev", ifname});
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : "";
}

sockaddr_in V4(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A listening TCP socket on `ip`, port 0, made inside `ns`.
base::UniqueFd ListenIn(const NetNamespace& ns, const char* ip) {
  base::UniqueFd fd;
  auto ran = ns.RunInside([&] {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = V4(ip, 0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 16) != 0) fd.reset();
  });
  EXPECT_TRUE(ran && fd.valid());
  return fd;
}

// A TCP connection from inside `ns`; -1 when connect failed.
base::UniqueFd ConnectFrom(const NetNamespace& ns, const char* ip, std::uint16_t port) {
  base::UniqueFd fd;
  auto ran = ns.RunInside([&] {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = V4(ip, port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
  });
  EXPECT_TRUE(ran);
  return fd;
}

// Waits for the next record or interface change; the deadline only keeps
// a broken run from hanging the suite.
template <class T>
std::optional<T> Next(const base::Chan<T>& queue) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto got = queue.Recv(ctx);
  cancel();
  if (!got) return std::nullopt;
  return std::move(*got);
}

class VethPair : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = MakeNamespace("cli");
    server_ = MakeNamespace("srv");
    ASSERT_TRUE(client_ && server_);
    auto linked = testing::LinkVeth(*client_, "c0", "10.9.1.1/24", *server_, "s0", "10.9.1.2/24");
    ASSERT_TRUE(linked) << linked.error().Text();
  }
  // A listener on the server's end and a collector on s0 for its port.
  void OpenWatched() {
    listener_ = ListenIn(*server_, "10.9.1.2");
    ASSERT_TRUE(listener_.valid());
    port_ = LocalPort(listener_.get());
    auto collector = OpenIn(*server_, {.interfaces = {"s0"}, .ports = {port_}, .process_metadata = false});
    ASSERT_TRUE(collector) << collector.error().Text();
    collector_ = std::move(*collector);
  }
  std::unique_ptr<NetNamespace> client_, server_;
  base::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Collector> collector_;
};

TEST_F(VethPair, RealConnectionGivesItsRecordAndNothingStaysAttached) {
  OpenWatched();
  const std::uint16_t port = port_;
  // veth has XDP of its own, so driver mode takes.
  const std::string attached = LinkShow(*server_, "s0");
  EXPECT_NE(attached.find(" xdp "), std::string::npos) << attached;

  // A SYN to an unwatched port first: the filter must keep it out.
  base::UniqueFd other = ListenIn(*server_, "10.9.1.2");
  ASSERT_TRUE(ConnectFrom(*client_, "10.9.1.2", LocalPort(other.get())).valid());
  base::UniqueFd conn = ConnectFrom(*client_, "10.9.1.2", port);
  ASSERT_TRUE(conn.valid());

  auto record = Next(collector_->Records());
  ASSERT_TRUE(record);
  auto ev = DecodeEvent(*record);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->family, 4);
  EXPECT_EQ(ev->local.String(), "10.9.1.2");
  EXPECT_EQ(ev->remote.String(), "10.9.1.1");
  EXPECT_EQ(ev->local_port, port);
  EXPECT_EQ(ev->remote_port, LocalPort(conn.get()));
  EXPECT_TRUE(ev->tcp_flags & 0x02);
  EXPECT_GE(ev->packet_length, 40u);
  EXPECT_NE(ev->timestamp, 0u);
  unsigned s0 = 0;
  ASSERT_TRUE(server_->RunInside([&] { s0 = if_nametoindex("s0"); }));
  EXPECT_EQ(ev->if_index, s0);

  struct stat own {};
  ASSERT_EQ(::stat("/proc/self/ns/net", &own), 0);
  EXPECT_EQ(collector_->NetworkNamespace(), own.st_ino);

  auto first = collector_->Stats(base::Background());
  ASSERT_TRUE(first) << first.error().Text();
  auto second = collector_->Stats(base::Background());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, CollectorStats{});

  ASSERT_TRUE(collector_->Close());
  EXPECT_EQ(LinkShow(*server_, "s0").find("xdp"), std::string::npos);
  // The reader is gone and its queue closed; a second Close does nothing.
  EXPECT_TRUE(collector_->Records().Closed());
  EXPECT_TRUE(collector_->Close());
  // Without process metadata the process queue never delivers nor closes.
  EXPECT_FALSE(collector_->ProcessRecords().Closed());
}

// A container restarted or a driver reloaded: the interface is deleted
// and made again under its name, and the kernel took the program away
// with the old one.
TEST_F(VethPair, AnInterfaceMadeAgainGetsTheProgramAgain) {
  OpenWatched();
  const base::Chan<InterfaceChange> changes = collector_->InterfaceChanges();

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client_->Ip({"link", "del", "c0"}));
    EXPECT_EQ(Next(changes), (InterfaceChange{"s0", false})) << round;
    // Made in the namespace first, then moved into it from another.
    auto linked = round == 0 ? testing::LinkVeth(*server_, "s0", "10.9.1.2/24", *client_, "c0", "10.9.1.1/24")
                             : testing::LinkVeth(*client_, "c0", "10.9.1.1/24", *server_, "s0", "10.9.1.2/24");
    ASSERT_TRUE(linked) << linked.error().Text();
    EXPECT_EQ(Next(changes), (InterfaceChange{"s0", true})) << round;
    EXPECT_NE(LinkShow(*server_, "s0").find(" xdp"), std::string::npos) << round;

    base::UniqueFd conn = ConnectFrom(*client_, "10.9.1.2", port_);
    ASSERT_TRUE(conn.valid()) << round;
    std::optional<PacketEvent> ev;
    // Records of the pair before it went, if any, come first.
    for (;;) {
      auto record = Next(collector_->Records());
      ASSERT_TRUE(record) << round;
      auto decoded = DecodeEvent(*record);
      ASSERT_TRUE(decoded) << decoded.error().Text();
      if (decoded->remote_port == LocalPort(conn.get())) {
        ev = *decoded;
        break;
      }
    }
    unsigned s0 = 0;
    ASSERT_TRUE(server_->RunInside([&] { s0 = if_nametoindex("s0"); }));
    EXPECT_EQ(ev->if_index, s0) << round;
  }
  EXPECT_EQ(changes.Len(), 0u);
  ASSERT_TRUE(collector_->Close());
  EXPECT_EQ(LinkShow(*server_, "s0").find("xdp"), std::string::npos);
}

TEST_F(VethPair, ProcessMetadataRecordsTheServersReply) {
  base::UniqueFd listener = ListenIn(*server_, "10.9.1.2");
  ASSERT_TRUE(listener.valid());
  const std::uint16_t port = LocalPort(listener.get());
  auto collector = OpenIn(*server_, {.interfaces = {"s0"}, .ports = {port}, .process_metadata = true});
  if (!collector && base::ErrnoOf(collector.error()) == EPERM) {
    // Nothing of the XDP side was attached before the refusal.
    EXPECT_EQ(LinkShow(*server_, "s0").find("xdp"), std::string::npos);
    GTEST_SKIP() << "this machine refuses to load BPF LSM programs: " << collector.error().Text();
  }
  ASSERT_TRUE(collector) << collector.error().Text();

  base::UniqueFd conn = ConnectFrom(*client_, "10.9.1.2", port);
  ASSERT_TRUE(conn.valid());
  base::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  ASSERT_EQ(::send(accepted.get(), "hi", 2, MSG_NOSIGNAL), 2);

  auto record = Next((*collector)->ProcessRecords());
  ASSERT_TRUE(record);
  auto ev = DecodeProcessEvent(*record);
  ASSERT_TRUE(ev) << ev.error().Text();
  struct stat server_ns {};
  ASSERT_EQ(::stat(("/run/netns/" + server_->name()).c_str(), &server_ns), 0);
  EXPECT_EQ(ev->tuple.net_ns, server_ns.st_ino);
  EXPECT_EQ(ev->tuple.local.String(), "10.9.1.2");
  EXPECT_EQ(ev->tuple.remote.String(), "10.9.1.1");
  EXPECT_EQ(ev->tuple.local_port, port);
  EXPECT_EQ(ev->tuple.remote_port, LocalPort(conn.get()));
  EXPECT_EQ(ev->identity.tgid, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE((*collector)->Close());
  EXPECT_TRUE((*collector)->ProcessRecords().Closed());
}

TEST_F(VethPair, StatsSplitsTheProgramsCountsIntoUnsupportedAndMalformed) {
  using namespace bpf::testframes;
  auto collector = OpenIn(*server_, {.interfaces = {"s0"}, .ports = {}, .process_metadata = false});
  ASSERT_TRUE(collector) << collector.error().Text();

  const Bytes syn = Tcp(40000, 443, kSyn);
  const Bytes unsupported[] = {
      Eth(0x88cc, Bytes(40, 0)),
      Eth(0x0800, Ipv4(syn), {0x8100, 0x8100, 0x8100}),
      Eth(0x86dd, Ipv6(0, Concat({Ext(60), Ext(43), Ext(44), Ext(60), Ext(6), syn}))),
  };
  const Bytes malformed[] = {
      Eth(0x0800, Ipv4(syn, {.ihl = 4})),
      Eth(0x0800, Ipv4(syn, {.frag = 0x0010})),
      Cut(Eth(0x0800, Ipv4(syn)), 14 + 20 + 10),
  };
  // Raw frames from the client's end of the pair.
  ASSERT_TRUE(client_->RunInside([&] {
    base::UniqueFd raw(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(raw.valid()) << std::strerror(errno);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("c0"));
    to.sll_halen = 6;
    for (const auto* set : {&unsupported, &malformed}) {
      for (const Bytes& frame : *set) {
        ASSERT_EQ(::sendto(raw.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(frame.size()))
            << std::strerror(errno);
      }
    }
  }));

  CollectorStats total;
  const auto give_up = base::SteadyNow() + std::chrono::seconds(60);
  while ((total.unsupported < 3 || total.malformed < 3) && base::SteadyNow() < give_up) {
    auto stats = (*collector)->Stats(base::Background());
    ASSERT_TRUE(stats) << stats.error().Text();
    total.unsupported += stats->unsupported;
    total.malformed += stats->malformed;
    total.ring_loss += stats->ring_loss;
    std::this_thread::yield();
  }
  EXPECT_EQ(total.unsupported, 3u);
  EXPECT_EQ(total.malformed, 3u);
  EXPECT_EQ(total.ring_loss, 0u);
  EXPECT_EQ((*collector)->Records().Len(), 0u);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto after_end = (*collector)->Stats(ctx);
  ASSERT_FALSE(after_end);
  EXPECT_EQ(after_end.error().Text(), "context canceled");
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = MakeNamespace("lo");
    ASSERT_TRUE(ns_);
  }
  std::unique_ptr<NetNamespace> ns_;
};

TEST_F(Loopback, FallsBackToGenericModeAndCountsQueueOverflow) {
  auto collector = OpenIn(*ns_, {.interfaces = {"lo"}, .ports = {}});
  ASSERT_TRUE(collector) << collector.error().Text();
  const std::string attached = LinkShow(*ns_, "lo");
  EXPECT_NE(attached.find("xdpgeneric"), std::string::npos) << attached;

  // Connection attempts to a closed port: one SYN each, answered by a RST.
  // Nobody takes from the queue, so what does not fit is dropped and counted.
  const std::uint32_t attempts = kQueueCapacity + 50;
  ASSERT_TRUE(ns_->RunInside([&] {
    for (std::uint32_t i = 0; i < attempts; ++i) {
      base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa = V4("127.0.0.1", 9);
      (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
  }));
  std::uint64_t lost = 0;
  const auto give_up = base::SteadyNow() + std::chrono::seconds(60);
  while (lost < attempts - kQueueCapacity && base::SteadyNow() < give_up) {
    auto stats = (*collector)->Stats(base::Background());
    ASSERT_TRUE(stats) << stats.error().Text();
    lost += stats->ring_loss;
    EXPECT_EQ(stats->unsupported + stats->malformed + stats->process_ring_loss + stats->map_pressure, 0u);
    std::this_thread::yield();
  }
  EXPECT_EQ(lost, attempts - kQueueCapacity);
  EXPECT_EQ((*collector)->Records().Len(), kQueueCapacity);

  ASSERT_TRUE((*collector)->Close());
  EXPECT_EQ(LinkShow(*ns_, "lo").find("xdp"), std::string::npos);
}

TEST_F(Loopback, MissingInterfaceFailsAndDetachesTheOnesBefore) {
  auto collector = OpenIn(*ns_, {.interfaces = {"lo", "nosuch0"}, .ports = {}});
  ASSERT_FALSE(collector);
  EXPECT_EQ(collector.error().Text().rfind("interface \"nosuch0\": ", 0), 0u) << collector.error().Text();
  EXPECT_EQ(LinkShow(*ns_, "lo").find("xdp"), std::string::npos);
}

TEST_F(Loopback, NeverReplacesAProgramAlreadyAttached) {
  auto objects = bpf::LoadObjects();
  ASSERT_TRUE(objects) << objects.error().Text();
  int attached = -1;
  ASSERT_TRUE(ns_->RunInside([&] {
    attached = bpf_xdp_attach(static_cast<int>(if_nametoindex("lo")), objects->ObserveIngress(), XDP_FLAGS_SKB_MODE, nullptr);
  }));
  ASSERT_EQ(attached, 0) << std::strerror(-attached);

  auto collector = OpenIn(*ns_, {.interfaces = {"lo"}, .ports = {}});
  ASSERT_FALSE(collector);
  EXPECT_EQ(collector.error().Text().rfind("attach XDP to lo: ", 0), 0u) << collector.error().Text();
  EXPECT_NE(LinkShow(*ns_, "lo").find("xdpgeneric"), std::string::npos);
}

}  // namespace
}  // namespace rarada::sensor::network::collector
