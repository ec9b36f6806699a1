// `rarada check` of the socket probes against real peers on loopback: a UDP
// echo server and a closed UDP port, the host's own ICMP echo, and a real
// unbound serving a zone the test writes, and a real knot authoritative for
// one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "report/event.h"
#include "tests/e2e/process.h"
#include "tests/support/net_namespace.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_knot.h"
#include "tests/support/test_unbound.h"
#include "tests/support/udp_peer.h"

namespace rarada::e2e {
namespace {

using ::testing::StartsWith;

RunOptions NoZarn() {
  return RunOptions{.env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}}};
}

// The event printed by `rarada check <args>`: its JSON is everything up to
// the status line.
report::Event CheckEvent(const std::vector<std::string>& args) {
  auto finished = RunRarada(args, NoZarn());
  EXPECT_TRUE(finished.has_value()) << finished.error().Text();
  if (!finished) return {};
  EXPECT_EQ(finished->exit_status, 0) << finished->err;
  EXPECT_EQ(finished->err, "");
  const std::string& out = finished->out;
  const std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  auto event = report::Decode(out.substr(0, last == std::string::npos ? 0 : last + 1));
  EXPECT_TRUE(event.has_value()) << (event ? "" : event.error().Text()) << "\n" << out;
  return event.value_or(report::Event{});
}

std::string Status(const report::Event& e) {
  for (const std::string& tag : e.tags) {
    if (tag.starts_with("status:")) return tag.substr(7);
  }
  return "";
}

TEST(ProbeChecksE2eTest, UdpEchoIsUpAndAClosedPortIsDown) {
  auto echo = testing::UdpPeer::Bind();
  ASSERT_TRUE(echo) << echo.error().Text();
  (*echo)->Serve(testing::Echo);
  report::Event up = CheckEvent({"check", "udpcheck", "--param", "address=" + (*echo)->Address(), "--param",
                                 "payload=ping", "--param", "expect=ping"});
  EXPECT_EQ(Status(up), "up");
  EXPECT_THAT(up.keys.at("detail").AsString(), StartsWith("replied in "));
  for (const char* key : {"attempts", "rtt_ms", "total_ms"}) EXPECT_TRUE(up.keys.count(key)) << key;
  EXPECT_EQ(up.keys.at("port").AsString(), std::to_string((*echo)->Port()));

  int closed_port = 0;
  {
    auto closed = testing::UdpPeer::Bind();
    ASSERT_TRUE(closed) << closed.error().Text();
    closed_port = (*closed)->Port();
  }
  report::Event down = CheckEvent({"check", "udpcheck", "--param", "address=127.0.0.1:" + std::to_string(closed_port),
                                   "--param", "payload_hex=00ff"});
  EXPECT_EQ(Status(down), "down");
  EXPECT_EQ(down.keys.at("detail").AsString(), "port unreachable");
  EXPECT_EQ(down.keys.at("attempts").AsFloat(), 1);
}

TEST(ProbeChecksE2eTest, PingOfLoopbackIsUp) {
  // A window of a second for each reply, so a loaded machine is not loss.
  report::Event e = CheckEvent({"check", "icmpping", "--param", "host=127.0.0.1", "--param", "spacing=1s"});
  EXPECT_EQ(Status(e), "up");
  EXPECT_THAT(e.keys.at("detail").AsString(), StartsWith("3/3 replies, avg "));
  EXPECT_EQ(e.keys.at("target_ip").AsString(), "127.0.0.1");
  EXPECT_EQ(e.keys.at("packets_sent").AsFloat(), 3);
  EXPECT_EQ(e.keys.at("packets_received").AsFloat(), 3);
  EXPECT_EQ(e.keys.at("loss_pct").AsFloat(), 0);
  for (const char* key : {"rtt_min_ms", "rtt_avg_ms", "rtt_max_ms"}) EXPECT_TRUE(e.keys.count(key)) << key;
}

TEST(ProbeChecksE2eTest, DnsAgainstUnbound) {
  auto server = testing::TestUnbound::Start({R"(local-zone: "test." static)",
                                             R"(local-data: "mail.test. MX 10 mx.test.")"});
  ASSERT_TRUE(server) << server.error().Text();
  report::Event up = CheckEvent({"check", "dnscheck", "--param", "name=mail.test", "--param", "type=mx", "--param",
                                 "resolver=" + (*server)->Address(), "--param", "expect=MX.test"});
  EXPECT_EQ(Status(up), "up");
  EXPECT_THAT(up.keys.at("detail").AsString(), StartsWith("1 MX record(s) in "));
  EXPECT_EQ(up.keys.at("record_type").AsString(), "MX");
  EXPECT_EQ(up.keys.at("answers").AsFloat(), 1);
  EXPECT_TRUE(up.keys.count("resolve_ms"));

  report::Event down = CheckEvent(
      {"check", "dnscheck", "--param", "name=gone.test", "--param", "resolver=" + (*server)->Address()});
  EXPECT_EQ(Status(down), "down");
  EXPECT_EQ(down.keys.at("detail").AsString(), "name does not exist");
  EXPECT_EQ(down.keys.at("answers").AsFloat(), 0);
}

// A network namespace of the test whose programs, run through `ip netns
// exec`, see `resolv_conf` as /etc/resolv.conf in a mount namespace of
// their own: the host's resolver configuration is never touched.
class ResolverNamespace {
 public:
  explicit ResolverNamespace(const std::string& label, const std::string& resolv_conf) {
    auto ns = testing::NetNamespace::Create(label);
    EXPECT_TRUE(ns) << ns.error().Text();
    if (!ns) return;
    ns_ = std::move(*ns);
    dir_ = "/etc/netns/" + ns_->name();
    std::filesystem::create_directories(dir_);
    EXPECT_TRUE(testing::WriteTextFile(dir_ + "/resolv.conf", resolv_conf));
  }
  ~ResolverNamespace() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  const testing::NetNamespace* ns() const { return ns_.get(); }

  // The event `rarada check <args>` prints inside.
  report::Event Check(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"env", "-u", "QUORLANE_URL", "-u", "QUORLANE_INGEST_TOKEN", RARADA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = ns_->Exec(argv);
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return {};
    const std::size_t last = out->size() >= 2 ? out->rfind('\n', out->size() - 2) : std::string::npos;
    auto event = report::Decode(out->substr(0, last == std::string::npos ? 0 : last + 1));
    EXPECT_TRUE(event.has_value()) << (event ? "" : event.error().Text()) << "\n" << *out;
    return event.value_or(report::Event{});
  }

 private:
  std::unique_ptr<testing::NetNamespace> ns_;
  std::string dir_;
};

// The system resolver path, as the host's resolv.conf sets it up: its
// search domain applies to every record type, and a canonical name is the
// end of the chain.
TEST(ProbeChecksE2eTest, DnsThroughTheSystemResolverWithASearchDomain) {
  ResolverNamespace inside("dns-search", "nameserver 127.0.0.1\nsearch example.test\n");
  ASSERT_NE(inside.ns(), nullptr);
  std::unique_ptr<testing::TestUnbound> server;
  ASSERT_TRUE(inside.ns()->RunInside([&] {
    auto started = testing::TestUnbound::Start({R"(local-zone: "example.test." static)",
                                                R"(local-data: "c1.example.test. CNAME c2.example.test.")",
                                                R"(local-data: "c2.example.test. CNAME www.example.test.")",
                                                R"(local-data: "www.example.test. A 192.0.2.80")",
                                                R"(local-data: "mail.example.test. MX 10 mx.example.test.")",
                                                R"(local-data: "to-mail.example.test. CNAME mail.example.test.")",
                                                R"(local-data: 'www.example.test. TXT "hello"')"},
                                               53);
    EXPECT_TRUE(started) << started.error().Text();
    if (started) server = std::move(*started);
  }));
  ASSERT_NE(server, nullptr);

  struct Case {
    std::string name, type, expect, detail_prefix;
  };
  const Case cases[] = {
      {"c1", "CNAME", "www.example.test", "1 CNAME record(s) in "},
      {"c1.example.test", "CNAME", "www.example.test.", "1 CNAME record(s) in "},
      {"www", "CNAME", "www.example.test", "1 CNAME record(s) in "},
      // A name with no address that is no alias is its own canonical name.
      {"mail", "CNAME", "mail.example.test", "1 CNAME record(s) in "},
      {"mail.example.test", "CNAME", "mail.example.test", "1 CNAME record(s) in "},
      {"mail.example.test.", "CNAME", "mail.example.test", "1 CNAME record(s) in "},
      {"to-mail", "CNAME", "mail.example.test", "1 CNAME record(s) in "},
      {"www", "A", "192.0.2.80", "1 A record(s) in "},
      {"mail", "MX", "mx.example.test", "1 MX record(s) in "},
      {"www", "TXT", "hello", "1 TXT record(s) in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    report::Event e = inside.Check(
        {"check", "dnscheck", "--param", "name=" + c.name, "--param", "type=" + c.type, "--param", "expect=" + c.expect});
    EXPECT_EQ(Status(e), "up") << (e.keys.count("detail") ? e.keys.at("detail").AsString() : "") << "\n"
                               << server->Log();
    if (e.keys.count("detail")) {
      EXPECT_THAT(e.keys.at("detail").AsString(), StartsWith(c.detail_prefix));
    }
  }

  // Where the search ends without records of the type, it says so as it
  // does for a named server.
  struct Missing {
    std::string name, type, detail;
  };
  const Missing missing[] = {
      {"mail.example.test", "TXT", "no records returned"},
      {"to-mail", "NS", "no records returned"},
      {"nosuch.example.test", "CNAME", "name does not exist"},
  };
  for (const Missing& c : missing) {
    SCOPED_TRACE(c.name + " " + c.type);
    report::Event e = inside.Check({"check", "dnscheck", "--param", "name=" + c.name, "--param", "type=" + c.type});
    EXPECT_EQ(Status(e), "down");
    ASSERT_TRUE(e.keys.count("detail"));
    EXPECT_EQ(e.keys.at("detail").AsString(), c.detail) << server->Log();
  }
}

// No server answers where resolv.conf points: every type tells it alike.
TEST(ProbeChecksE2eTest, DnsThroughADeadSystemResolverReadsTheSameForEveryType) {
  ResolverNamespace inside("dns-dead", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  ASSERT_NE(inside.ns(), nullptr);
  std::string first;
  for (const char* type : {"A", "AAAA", "CNAME", "MX", "NS", "TXT"}) {
    SCOPED_TRACE(type);
    report::Event e = inside.Check({"check", "dnscheck", "--param", "name=host.test", "--param",
                                    std::string("type=") + type, "--timeout", "5s"});
    EXPECT_EQ(Status(e), "down");
    ASSERT_TRUE(e.keys.count("detail"));
    const std::string detail = e.keys.at("detail").AsString();
    if (first.empty()) first = detail;
    EXPECT_EQ(detail, first);
  }
  EXPECT_EQ(first, "resolution failed");
}

// The zone a user checks on their own authoritative server: an alias to a
// name of another provider's zone, and a loop of two names.
constexpr const char* kOwnZone =
    "www CNAME cdn.provider.test.\n"
    "loop1 CNAME loop2\n"
    "loop2 CNAME loop1\n";

struct DnsCase {
  std::string name, type, status, detail_start, expect;
};

void CheckDnsCases(const std::vector<DnsCase>& cases, const std::vector<std::string>& extra_args,
                   const std::function<report::Event(const std::vector<std::string>&)>& run,
                   const std::function<std::string()>& logs) {
  for (const DnsCase& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    std::vector<std::string> args = {"check", "dnscheck", "--param", "name=" + c.name, "--param", "type=" + c.type};
    if (!c.expect.empty()) args.insert(args.end(), {"--param", "expect=" + c.expect});
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    report::Event e = run(args);
    EXPECT_EQ(Status(e), c.status) << logs();
    ASSERT_TRUE(e.keys.count("detail"));
    EXPECT_THAT(e.keys.at("detail").AsString(), StartsWith(c.detail_start));
  }
}

// Asked directly, the server gives the alias and refuses its target; the
// alias is the canonical name, and the loop has none.
TEST(ProbeChecksE2eTest, DnsThroughTheAuthoritativeServer) {
  auto knot = testing::TestKnot::Start({{"example.test.", kOwnZone}});
  ASSERT_TRUE(knot) << knot.error().Text();
  const std::vector<DnsCase> cases = {
      {"www.example.test", "CNAME", "up", "1 CNAME record(s) in ", "cdn.provider.test."},
      {"www.example.test", "A", "down", "no records returned", ""},
      {"loop1.example.test", "CNAME", "down", "alias chain does not end", ""},
      {"loop1.example.test", "A", "down", "alias chain does not end", ""},
  };
  CheckDnsCases(cases, {"--param", "resolver=" + (*knot)->Address()}, CheckEvent, [&] { return (*knot)->Log(); });

  // The system resolver, when resolv.conf names the authoritative server.
  ResolverNamespace inside("dns-auth", "nameserver 127.0.0.1\nsearch example.test\n");
  ASSERT_NE(inside.ns(), nullptr);
  std::unique_ptr<testing::TestKnot> system;
  ASSERT_TRUE(inside.ns()->RunInside([&] {
    auto started = testing::TestKnot::Start({{"example.test.", kOwnZone}}, 53);
    EXPECT_TRUE(started) << started.error().Text();
    if (started) system = std::move(*started);
  }));
  ASSERT_NE(system, nullptr);
  std::vector<DnsCase> through_system = cases;
  through_system.push_back({"www", "CNAME", "up", "1 CNAME record(s) in ", "cdn.provider.test."});
  through_system.push_back({"loop2", "AAAA", "down", "alias chain does not end", ""});
  CheckDnsCases(through_system, {}, [&](const auto& args) { return inside.Check(args); },
                [&] { return system->Log(); });
}

// A recursive resolver in front: it follows the alias into the other zone,
// and answers the loop with a failure of its own.
TEST(ProbeChecksE2eTest, DnsThroughARecursiveResolverInFrontOfTheAuthoritativeServer) {
  ResolverNamespace inside("dns-recursive", "nameserver 127.0.0.1\n");
  ASSERT_NE(inside.ns(), nullptr);
  testing::TempDir dir("rarada-provider-zone");
  const std::string provider_zone = dir.path() + "/provider.test.zone";
  ASSERT_TRUE(testing::WriteTextFile(provider_zone,
                                     "$ORIGIN provider.test.\n$TTL 60\n"
                                     "@ SOA ns1 hostmaster 1 3600 600 86400 60\n"
                                     "@ NS ns1\nns1 A 127.0.0.1\ncdn A 192.0.2.80\n"));
  std::unique_ptr<testing::TestKnot> knot;
  std::unique_ptr<testing::TestUnbound> resolver;
  ASSERT_TRUE(inside.ns()->RunInside([&] {
    auto started = testing::TestKnot::Start({{"example.test.", kOwnZone}}, 5300);
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return;
    knot = std::move(*started);
    // Every name outside the two zones goes to a closed loopback port, so
    // the resolver never looks past this namespace.
    auto unbound = testing::TestUnbound::Start({
        R"(local-zone: "test." nodefault)",
        R"(domain-insecure: "test.")",
        "do-not-query-localhost: no",
        "stub-zone:",
        R"(  name: "example.test.")",
        "  stub-addr: 127.0.0.1@5300",
        "stub-zone:",
        R"(  name: ".")",
        "  stub-addr: 127.0.0.1@9",
        "auth-zone:",
        R"(  name: "provider.test.")",
        "  zonefile: \"" + provider_zone + "\"",
        "  for-downstream: no",
        "  for-upstream: yes",
    }, 53);
    EXPECT_TRUE(unbound) << unbound.error().Text();
    if (unbound) resolver = std::move(*unbound);
  }));
  ASSERT_NE(resolver, nullptr);
  const std::vector<DnsCase> cases = {
      {"www.example.test", "CNAME", "up", "1 CNAME record(s) in ", "cdn.provider.test."},
      {"www.example.test", "A", "up", "1 A record(s) in ", "192.0.2.80"},
      {"loop1.example.test", "CNAME", "down", "resolution failed", ""},
      {"loop1.example.test", "A", "down", "resolution failed", ""},
  };
  CheckDnsCases(cases, {}, [&](const auto& args) { return inside.Check(args); },
                [&] { return resolver->Log() + knot->Log(); });
}

}  // namespace
}  // namespace rarada::e2e
