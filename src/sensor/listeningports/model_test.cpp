#include "sensor/listeningports/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace rarada::sensor::listeningports {
namespace {

net::IpAddress Ip(const std::string& text) { return *net::ParseIp(text); }

Listener Raw(std::string protocol, const std::string& address, std::uint16_t port, std::string command = "",
             std::uint32_t uid = 0, std::uint32_t pid = 1) {
  Listener l;
  l.netns = 7;
  l.protocol = std::move(protocol);
  l.address = Ip(address);
  l.port = port;
  if (!command.empty()) {
    l.owned = true;
    l.owner = ProcessIdentity{.pid = pid, .tgid = pid, .uid = uid, .cgroup_id = 0, .command = std::move(command)};
  }
  return l;
}

Snapshot Canon(const std::vector<Listener>& raw, std::int64_t budget = 4096) {
  auto s = Canonicalize(raw, budget);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? *s : Snapshot{};
}

// "change scope_before>scope_after port" per transition.
std::vector<std::string> Briefs(const DiffResult& d) {
  std::vector<std::string> out;
  for (const Drift& t : d.drifts) {
    out.push_back(t.change + " " + (t.before ? t.before->identity.address.StringWithZone() : "-") + ">" +
                  (t.after ? t.after->identity.address.StringWithZone() : "-"));
  }
  return out;
}

TEST(IdentityTest, ScopesFamiliesAndTheIdentityText) {
  struct Case {
    std::string address;
    std::string family;
    std::string scope;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "ipv4", "all-addresses"},      {"::", "ipv6", "all-addresses"},
      {"127.0.0.1", "ipv4", "loopback"},         {"127.9.9.9", "ipv4", "loopback"},
      {"::1", "ipv6", "loopback"},               {"::ffff:127.0.0.1", "ipv4", "loopback"},
      {"fe80::1", "ipv6", "specific-address"},   {"10.1.2.3", "ipv4", "specific-address"},
      {"fe80::1%eth0", "ipv6", "specific-address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto id = CanonicalIdentity("tcp", Ip(c.address), 22, 7);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(id->family, c.family);
    EXPECT_EQ(id->scope, c.scope);
  }
  auto id = CanonicalIdentity("tcp", Ip("0.0.0.0"), 22, 7);
  EXPECT_EQ(id->String(), "00000000000000000007/tcp/ipv4/all-addresses/00022/0.0.0.0");

  EXPECT_EQ(CanonicalIdentity("sctp", Ip("0.0.0.0"), 22, 7).error().Text(), "unsupported protocol \"sctp\"");
  EXPECT_EQ(CanonicalIdentity("udp", Ip("0.0.0.0"), 0, 7).error().Text(), "local port must be non-zero");
  EXPECT_EQ(CanonicalIdentity("udp", net::IpAddress(), 53, 7).error().Text(), "local address is invalid");
}

TEST(BoundedCommandTest, ReplacesInvalidRunsAndCutsOnACharacterBoundary) {
  EXPECT_EQ(BoundedCommand(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(BoundedCommand("ab\xff\xfe" "cd\x80"), "ab?cd?");
  // "é" is two bytes: at 63 bytes of ASCII it would end at byte 65.
  EXPECT_EQ(BoundedCommand(std::string(63, 'a') + "\xc3\xa9"), std::string(63, 'a'));
  EXPECT_EQ(BoundedCommand("nginx"), "nginx");
}

TEST(CanonicalizeTest, FoldsRecordsIntoListenersWithBoundedOwners) {
  EXPECT_EQ(Canonicalize({}, 0).error().Text(), "listener budget must be positive");
  EXPECT_EQ(Canonicalize({Raw("tcp", "0.0.0.0", 22), Raw("tcp", "0.0.0.0", 0)}, 4).error().Text(),
            "listener 1: local port must be non-zero");

  // Two programs on one socket, and two processes of one program.
  Snapshot s = Canon({Raw("tcp", "0.0.0.0", 80, "nginx", 33, 10), Raw("tcp", "0.0.0.0", 80, "nginx", 33, 11),
                      Raw("tcp", "0.0.0.0", 80, "haproxy", 0, 12)});
  ASSERT_EQ(s.listeners.size(), 1u);
  const CanonicalListener& web = s.listeners.begin()->second;
  ASSERT_EQ(web.owners.size(), 2u);
  EXPECT_EQ(web.owners[0].command, "haproxy");  // uid 0 first
  EXPECT_EQ(web.owners[1].command, "nginx");

  // Nine distinct owners: the first eight met are kept.
  std::vector<Listener> nine;
  for (int i = 9; i >= 1; --i) nine.push_back(Raw("udp", "::", 53, "w" + std::to_string(i), 0, i));
  const Snapshot crowded = Canon(nine);
  const CanonicalListener& dns = crowded.listeners.begin()->second;
  EXPECT_EQ(dns.owners.size(), 8u);
  EXPECT_EQ(dns.owners_dropped, 1);
  EXPECT_EQ(dns.owners.front().command, "w2");
  EXPECT_EQ(dns.owners.back().command, "w9");

  // One record owned and one not: unknown attribution, and another hash.
  const Snapshot mixed = Canon({Raw("tcp", "127.0.0.1", 5432, "postgres"), Raw("tcp", "127.0.0.1", 5432)});
  const Snapshot owned = Canon({Raw("tcp", "127.0.0.1", 5432, "postgres")});
  EXPECT_TRUE(mixed.listeners.begin()->second.attribution_unknown);
  EXPECT_EQ(mixed.listeners.begin()->second.owners.size(), 1u);
  EXPECT_NE(mixed.listeners.begin()->second.owner_hash, owned.listeners.begin()->second.owner_hash);
}

TEST(CanonicalizeTest, TheBudgetCountsEveryRefusedRecord) {
  const Snapshot s = Canon({Raw("tcp", "0.0.0.0", 22, "sshd"), Raw("tcp", "0.0.0.0", 80, "a", 0, 1),
                            Raw("tcp", "0.0.0.0", 80, "b", 0, 2), Raw("tcp", "0.0.0.0", 80, "c", 0, 3)},
                           1);
  ASSERT_EQ(s.listeners.size(), 1u);
  EXPECT_EQ(s.listeners.begin()->second.identity.port, 22);
  EXPECT_EQ(s.dropped, 3);
}

TEST(CanonicalizeTest, TheHashIgnoresInputOrderButNotTheDroppedCount) {
  std::vector<Listener> raw = {Raw("tcp", "0.0.0.0", 22, "sshd"), Raw("udp", "::", 53, "dnsd"),
                               Raw("tcp", "::1", 631, "cupsd"), Raw("tcp", "::1", 631, "cupsd2", 0, 2),
                               Raw("udp", "10.0.0.1", 123)};
  const std::string hash = Canon(raw).hash;
  std::mt19937 rng(42);
  for (int i = 0; i < 10; ++i) {
    std::shuffle(raw.begin(), raw.end(), rng);
    EXPECT_EQ(Canon(raw).hash, hash);
  }
  const Snapshot s = Canon(raw);
  std::vector<CanonicalListener> listeners;
  for (const auto& [k, l] : s.listeners) listeners.push_back(l);
  EXPECT_EQ(SnapshotFromCanonical(listeners, 0).hash, hash);
  EXPECT_NE(SnapshotFromCanonical(listeners, 1).hash, hash);
}

TEST(DiffTest, TellsScopeChangesFromComingAndGoing) {
  struct Case {
    std::string name;
    std::vector<Listener> before;
    std::vector<Listener> after;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"loopback to all", {Raw("tcp", "127.0.0.1", 80)}, {Raw("tcp", "0.0.0.0", 80)},
       {"scope-changed 127.0.0.1>0.0.0.0"}},
      {"same scope, another address", {Raw("tcp", "127.0.0.1", 80)}, {Raw("tcp", "127.0.0.2", 80)},
       {"added ->127.0.0.2", "removed 127.0.0.1>-"}},
      {"all to two specific", {Raw("tcp", "0.0.0.0", 80)}, {Raw("tcp", "10.0.0.1", 80), Raw("tcp", "10.0.0.2", 80)},
       {"added ->10.0.0.1", "added ->10.0.0.2", "removed 0.0.0.0>-"}},
      {"another family", {Raw("tcp", "0.0.0.0", 80)}, {Raw("tcp", "::", 80)}, {"added ->::", "removed 0.0.0.0>-"}},
      {"owner changed", {Raw("tcp", "0.0.0.0", 22, "sshd")}, {Raw("tcp", "0.0.0.0", 22, "dropbear")},
       {"owner-changed 0.0.0.0>0.0.0.0"}},
      {"attribution lost", {Raw("tcp", "0.0.0.0", 22, "sshd")}, {Raw("tcp", "0.0.0.0", 22)},
       {"owner-changed 0.0.0.0>0.0.0.0"}},
      {"nothing", {Raw("udp", "::", 53, "d")}, {Raw("udp", "::", 53, "d")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiffResult d = Diff(Canon(c.before), Canon(c.after), 256);
    EXPECT_EQ(Briefs(d), c.want);
    EXPECT_EQ(d.cut, 0);
  }
}

TEST(DiffTest, OrdersByChangeThenIdentityAndCutsBeyondTheBudget) {
  const Snapshot before = Canon({Raw("tcp", "0.0.0.0", 1), Raw("tcp", "0.0.0.0", 2), Raw("tcp", "127.0.0.1", 3),
                                 Raw("udp", "0.0.0.0", 4, "x")});
  const Snapshot after = Canon({Raw("tcp", "0.0.0.0", 5), Raw("tcp", "0.0.0.0", 6), Raw("tcp", "0.0.0.0", 3),
                                Raw("udp", "0.0.0.0", 4, "y")});
  const DiffResult all = Diff(before, after, 256);
  std::vector<std::string> order;
  for (const Drift& t : all.drifts)
    order.push_back(t.change + ":" + std::to_string((t.after ? t.after : t.before)->identity.port));
  EXPECT_EQ(order, (std::vector<std::string>{"added:5", "added:6", "owner-changed:4", "removed:1", "removed:2",
                                             "scope-changed:3"}));
  const DiffResult two = Diff(before, after, 2);
  EXPECT_EQ(two.drifts.size(), 2u);
  EXPECT_EQ(two.cut, 4);
  EXPECT_EQ(Diff(before, after, -1).cut, 6);
}

}  // namespace
}  // namespace rarada::sensor::listeningports
