#include "sensor/network/correlator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace rarada::sensor::network {
namespace {

using collector::ProcessEvent;
using collector::Tuple;

constexpr std::uint64_t kAge = 10'000'000'000;  // 10 s in ns
constexpr std::uint64_t kT0 = 1'000'000'000'000;

net::IpAddress Ip(const char* text) { return *net::ParseIp(text); }

Tuple T(const char* local, std::uint16_t lport, const char* remote, std::uint16_t rport, std::uint64_t ns = 1) {
  const net::IpAddress l = Ip(local);
  return Tuple{.net_ns = ns,
               .family = static_cast<std::uint8_t>(l.size() == 4 ? 4 : 6),
               .local = l,
               .remote = Ip(remote),
               .local_port = lport,
               .remote_port = rport};
}

const Tuple kWeb = T("198.51.100.1", 443, "192.0.2.7", 40000);
const Tuple kWeb2 = T("198.51.100.1", 443, "192.0.2.8", 40001);
const Tuple kSsh = T("198.51.100.1", 22, "192.0.2.7", 40002);

ProcessEvent Send(const Tuple& t, std::uint64_t ts, std::string command = "nginx") {
  return ProcessEvent{.tuple = t,
                      .timestamp = ts,
                      .state = 1,
                      .identity = {.pid = 101, .tgid = 100, .uid = 33, .cgroup_id = 7, .command = std::move(command)}};
}

// One operation on the correlator and what it should give: the matched
// command (empty for no match), or for an expiry the sorted "port:reason"
// of the expired sends and the number of entries dropped.
struct Step {
  enum Kind { kPacket, kProcess, kExpire } kind;
  std::uint64_t at = 0;
  Tuple tuple;
  std::string command;  // kProcess: the sender; kPacket/kProcess: the expected match ("" none)
  std::string want;
  std::vector<std::string> expired = {};
  std::uint64_t dropped = 0;
};
Step Packet(std::uint64_t at, const Tuple& t, std::string match = "") {
  return {.kind = Step::kPacket, .at = at, .tuple = t, .command = "", .want = std::move(match)};
}
Step Process(std::uint64_t at, const Tuple& t, std::string sender, std::string match = "") {
  return {.kind = Step::kProcess, .at = at, .tuple = t, .command = std::move(sender), .want = std::move(match)};
}
Step ExpireAt(std::uint64_t now, std::vector<std::string> expired, std::uint64_t dropped) {
  return {.kind = Step::kExpire, .at = now, .tuple = {}, .command = "", .want = "", .expired = std::move(expired),
          .dropped = dropped};
}

struct Sequence {
  std::string name;
  std::size_t capacity;
  std::vector<Step> steps;
  std::uint64_t misses;
  std::uint64_t overflow;
  std::size_t connections;  // still pending at the end
  std::size_t processes;
};

void Play(const Sequence& s) {
  Correlator c(kAge, s.capacity);
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    SCOPED_TRACE(fmt::format("step {}", i));
    switch (step.kind) {
      case Step::kPacket: {
        auto id = c.ObservePacket(step.at, step.tuple);
        EXPECT_EQ(id ? id->command : "", step.want);
        break;
      }
      case Step::kProcess: {
        const ProcessEvent ev = Send(step.tuple, step.at, step.command);
        auto id = c.ObserveProcess(ev);
        EXPECT_EQ(id ? id->command : "", step.want);
        if (id) {
          EXPECT_EQ(*id, ev.identity);
        }
        break;
      }
      case Step::kExpire: {
        Expired e = c.Expire(step.at);
        std::vector<std::string> got;
        for (const ExpiredProcess& p : e.processes) {
          got.push_back(fmt::format("{}:{}", p.event.tuple.local_port, p.mismatch));
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, step.expired);
        EXPECT_EQ(e.dropped, step.dropped);
        break;
      }
    }
  }
  EXPECT_EQ(c.Misses(), s.misses);
  EXPECT_EQ(c.Overflow(), s.overflow);
  EXPECT_EQ(c.PendingConnections(), s.connections);
  EXPECT_EQ(c.PendingProcesses(), s.processes);
}

TEST(CorrelatorTest, PairsWithinTheMaximumAgeAndKeepsWhatDoesNot) {
  const std::vector<Sequence> cases = {
      {"a send 10 s after the packet pairs",
       8192,
       {Packet(kT0, kWeb), Process(kT0 + kAge, kWeb, "nginx", "nginx")},
       0, 0, 0, 0},
      {"one nanosecond later it waits with the reason timestamp",
       8192,
       {Packet(kT0, kWeb), Process(kT0 + kAge + 1, kWeb, "nginx"),
        ExpireAt(kT0 + 3 * kAge, {"443:timestamp"}, 2)},
       2, 0, 0, 0},
      {"a send offered first pairs when its packet comes",
       8192,
       {Process(kT0 + kAge, kWeb, "nginx"), Packet(kT0, kWeb, "nginx")},
       0, 0, 0, 0},
      {"a send offered first does not pair with a later packet",
       8192,
       {Process(kT0, kWeb, "nginx"), Packet(kT0 + 1, kWeb), ExpireAt(kT0 + 2 * kAge, {"443:timestamp"}, 2)},
       2, 0, 0, 0},
      {"a send earlier than the pending packet is dropped as a miss",
       8192,
       {Packet(kT0, kWeb), Process(kT0 - 1, kWeb, "nginx"), Process(kT0 + 5, kWeb, "nginx", "nginx")},
       1, 0, 0, 0},
      {"a send of other ports waits with the reason tuple, then pairs",
       8192,
       {Packet(kT0, kWeb), Process(kT0 + 1, kSsh, "sshd"), Packet(kT0, kSsh, "sshd"),
        Process(kT0 + 2, kWeb, "nginx", "nginx")},
       0, 0, 0, 0},
      {"filing a packet judges waiting sends of its ports again",
       8192,
       {Process(kT0, T("198.51.100.1", 443, "203.0.113.5", 40000), "nginx"),
        Packet(kT0, kWeb), ExpireAt(kT0 + 2 * kAge, {"443:remote-address"}, 2)},
       2, 0, 0, 0},
      {"an expiry before an entry's timestamp leaves it",
       8192,
       {Packet(kT0, kWeb), Process(kT0, kSsh, "sshd"), ExpireAt(kT0 - 1, {}, 0), ExpireAt(kT0 + kAge, {}, 0),
        ExpireAt(kT0 + kAge + 1, {"22:tuple"}, 2)},
       2, 0, 0, 0},
      {"a full connection table drops a new tuple and refreshes a pending one",
       2,
       {Packet(kT0, kWeb), Packet(kT0, kWeb2), Packet(kT0, kSsh), Packet(kT0 + kAge, kWeb),
        ExpireAt(kT0 + kAge + 1, {}, 1), Process(kT0 + 2 * kAge, kWeb, "nginx", "nginx")},
       1, 1, 0, 0},
      {"a full process table drops a new tuple and overwrites a pending one",
       2,
       {Process(kT0, kWeb, "nginx"), Process(kT0, kWeb2, "nginx"), Process(kT0, kSsh, "sshd"),
        Process(kT0 + 1, kWeb, "envoy"), Packet(kT0, kWeb, "envoy"), Packet(kT0, kSsh)},
       0, 1, 1, 1},
  };
  for (const Sequence& s : cases) {
    SCOPED_TRACE(s.name);
    Play(s);
  }
}

TEST(CorrelatorTest, AWaitingSendIsToldWhyItDidNotPair) {
  const Tuple v6 = T("2001:db8::1", 443, "2001:db8::2", 40000);
  struct Case {
    std::string name;
    Tuple pending;  // the packet's tuple
    Tuple send;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no packet of its family and ports", kWeb, T("198.51.100.1", 443, "192.0.2.7", 40009), "tuple"},
      {"other family, same ports", kWeb, T("2001:db8::1", 443, "2001:db8::2", 40000), "tuple"},
      {"another network namespace", kWeb, T("198.51.100.1", 443, "192.0.2.7", 40000, 2), "network-namespace"},
      {"the same tuple", kWeb, kWeb, "timestamp"},
      {"another remote address", kWeb, T("198.51.100.1", 443, "192.0.2.99", 40000), "remote-address"},
      {"local address bytes reversed", kWeb, T("1.100.51.198", 443, "192.0.2.7", 40000), "local-address-byte-order"},
      {"local address unspecified", kWeb, T("0.0.0.0", 443, "192.0.2.7", 40000), "local-address-unspecified"},
      {"another local address", kWeb, T("198.51.100.2", 443, "192.0.2.7", 40000), "local-address"},
      {"an unspecified IPv6 local address", v6, T("::", 443, "2001:db8::2", 40000), "local-address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Correlator corr(kAge, 8192);
    corr.ObservePacket(kT0, c.pending);
    EXPECT_EQ(corr.Mismatch(Send(c.send, kT0 + 2 * kAge)), c.want);
  }
}

TEST(ReverseIPv4Test, ReversesOnlyFourByteAddresses) {
  EXPECT_EQ(ReverseIPv4(Ip("198.51.100.1")), Ip("1.100.51.198"));
  EXPECT_EQ(ReverseIPv4(Ip("2001:db8::1")), Ip("2001:db8::1"));
  EXPECT_EQ(ReverseIPv4(Ip("::ffff:1.2.3.4")), Ip("::ffff:1.2.3.4"));
}

TEST(CorrelatorTest, AnExpiredSendComesBackWhole) {
  Correlator c(kAge, 8192);
  const ProcessEvent ev = Send(T("2001:db8::1", 8443, "2001:db8::2", 51000, 4026531840), kT0, "sixteen-bytes-ok");
  EXPECT_FALSE(c.ObserveProcess(ev).has_value());
  Expired e = c.Expire(kT0 + kAge + 1);
  ASSERT_EQ(e.processes.size(), 1u);
  EXPECT_EQ(e.processes[0].event, ev);
  EXPECT_EQ(e.processes[0].mismatch, "tuple");
}

}  // namespace
}  // namespace rarada::sensor::network
