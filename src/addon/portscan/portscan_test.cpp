#include "addon/portscan/portscan.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "exec/exec.h"
#include "exec/system.h"
#include "net/dns_error.h"
#include "net/ip.h"
#include "net/network.h"
#include "net/test_listener.h"
#include "tests/support/net_namespace.h"

namespace rarada::addon::portscan {
namespace {

using base::ValueMap;
using namespace std::chrono_literals;

// Starts nothing: records each command and the deadline it ran under, and
// answers as the test says.
class FakeRunner final : public exec::Runner {
 public:
  exec::Outcome answer;
  std::vector<exec::Command> commands;
  std::optional<base::MonoTime> deadline;

  exec::Outcome Run(const base::Context& ctx, const exec::Command& command) override {
    commands.push_back(command);
    deadline = ctx.Deadline();
    return answer;
  }
};

// Answers every lookup with the given addresses and dials nothing.
class FixedLookup final : public net::Network {
 public:
  explicit FixedLookup(std::vector<net::IpAddress> answer) : answer_(std::move(answer)) {}
  base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context&, std::string_view,
                                                         std::string_view) override {
    return base::Fail("dial: not in this test");
  }
  base::Expected<std::vector<net::IpAddress>> LookupIPAddr(const base::Context&, std::string_view host) override {
    if (answer_.empty()) return base::Fail(net::NotFoundError(std::string(host)));
    return answer_;
  }

 private:
  std::vector<net::IpAddress> answer_;
};

net::IpAddress Ip(const std::string& text) { return net::ParseIp(text).value(); }

Target TargetFor(ValueMap params, std::vector<net::IpAddress> lookup = {}) {
  Target t;
  t.check_id = "scan-1";
  t.params = std::move(params);
  if (!lookup.empty()) t.network = std::make_shared<FixedLookup>(std::move(lookup));
  return t;
}

const std::string kOpen22 =
    R"(<nmaprun><host><status state="up"/><ports><port portid="22"><state state="open"/></port></ports></host></nmaprun>)";

TEST(ScanArgsTest, PinnedAddressAndFamily) {
  Config cfg{.host = "db", .ports = {22, 80, 81}, .baseline = {22}, .max_rate = 100, .host_timeout = 60s};
  EXPECT_EQ(ScanArgs("192.0.2.7", cfg),
            (std::vector<std::string>{"-sT", "-Pn", "-n", "-oX", "-", "--max-rate", "100", "--host-timeout", "60s",
                                      "-p", "22,80,81", "192.0.2.7"}));
  std::vector<std::string> v6 = ScanArgs("2001:db8::1", cfg);
  ASSERT_EQ(v6.size(), 13u);
  EXPECT_EQ(v6.front(), "-6");
  EXPECT_EQ(v6.back(), "2001:db8::1");
  EXPECT_EQ(FormatHostTimeout(2min), "120s");
  EXPECT_EQ(FormatHostTimeout(1500ms), "1500ms");
  EXPECT_EQ(FormatHostTimeout(1ms + 900us), "1ms");
}

class PortscanCheckTest : public ::testing::Test {};

TEST_F(PortscanCheckTest, ScansThePinnedAddressUnderTheDerivedDeadline) {
  struct Case {
    std::string name;
    std::vector<net::IpAddress> answer;
    std::string address;
    bool v6;
  };
  const std::vector<Case> cases = {
      {"both families: the IPv4 one", {Ip("2001:db8::5"), Ip("192.0.2.9")}, "192.0.2.9", false},
      {"IPv6 only", {Ip("2001:db8::5")}, "2001:db8::5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeRunner>();
    runner->answer.output.std_out = kOpen22;
    Addon addon(runner);
    const base::MonoTime before = base::SystemClock().MonoNow();
    auto result = CheckOnce(addon, base::Background(), TargetFor({{"host", "db.example"}, {"ports", "22"}, {"baseline", "22"}}, c.answer));
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    ASSERT_EQ(runner->commands.size(), 1u);
    const exec::Command& cmd = runner->commands.front();
    EXPECT_EQ(cmd.name, "nmap");
    EXPECT_TRUE(cmd.env.empty());
    EXPECT_EQ(cmd.args.back(), c.address);
    EXPECT_EQ(cmd.args.front() == "-6", c.v6);
    ASSERT_TRUE(runner->deadline.has_value());
    EXPECT_GE(*runner->deadline - before, 65s);
    EXPECT_LE(*runner->deadline - before, 66s);
    EXPECT_EQ(result->status, Status::kUp);
    EXPECT_EQ(result->detail, "1 open port(s) match baseline");
  }
}

TEST_F(PortscanCheckTest, TheBudgetKeepsFiveSecondsOfMargin) {
  Addon addon(std::make_shared<FakeRunner>());
  Target t = TargetFor({{"host", "192.0.2.7"}, {"ports", "22"}, {"baseline", "22"}});
  EXPECT_TRUE(addon.Validate(t).has_value());  // no timeout: derived, always enough
  t.timeout = 30s;
  auto refused = addon.Validate(t);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "param host_timeout: 1m0s leaves less than 5s of margin against the check's 30s timeout; raise the "
            "check's timeout or lower host_timeout");
  t.timeout = 65s;
  EXPECT_TRUE(addon.Validate(t).has_value());
  t.timeout = 30s;
  auto check = CheckOnce(addon, base::Background(), t);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().Text(), refused.error().Text());
}

TEST_F(PortscanCheckTest, FailuresAreTheChecksError) {
  const base::Error deadline = base::Error::New("exec: nmap: killed by deadline: context deadline exceeded");
  struct Case {
    std::string name;
    exec::Outcome answer;
    std::vector<net::IpAddress> lookup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"scoped address", {}, {Ip("fe80::1%eth0")},
       R"(portscan: host "db.example" has scope "eth0"; nmap cannot be given a scoped address)"},
      {"runner error", {.output = {}, .err = deadline}, {}, deadline.Text()},
      {"truncated", {.output = {.std_out = kOpen22, .std_err = "", .exit_code = 0, .truncated = true}, .err = {}}, {},
       "portscan: nmap output exceeded 1048576 bytes and was truncated"},
      {"exit status", {.output = {.std_out = "", .std_err = "\n  Failed to resolve \"x\".\n", .exit_code = 1, .truncated = false}, .err = {}},
       {}, R"(portscan: nmap exit 1: Failed to resolve "x".)"},
      {"long standard error", {.output = {.std_out = "", .std_err = std::string(5000, 'e'), .exit_code = 255, .truncated = false}, .err = {}},
       {}, "portscan: nmap exit 255: " + std::string(200, 'e') + "\u2026"},
      {"unreadable report", {.output = {.std_out = "<nmaprun>", .std_err = "", .exit_code = 0, .truncated = false}, .err = {}}, {},
       "portscan: parse nmap xml: "},
      {"no host", {.output = {.std_out = "<nmaprun/>", .std_err = "", .exit_code = 0, .truncated = false}, .err = {}}, {},
       "portscan: nmap reported no host at all: the target was skipped, not scanned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeRunner>();
    runner->answer = c.answer;
    Addon addon(runner);
    ValueMap params = {{"host", c.lookup.empty() ? "192.0.2.7" : "db.example"}, {"ports", "22"}, {"baseline", "22"}};
    auto got = CheckOnce(addon, base::Background(), TargetFor(params, c.lookup));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().substr(0, c.error.size()), c.error) << got.error().Text();
    if (c.name == "runner error") {
      EXPECT_TRUE(base::Is(got.error(), deadline));
    }
  }
}

TEST(BuildResultTest, GradesTheDrift) {
  Config cfg{.host = "h", .ports = {22, 80, 443}, .baseline = {22, 443}, .max_rate = 100, .host_timeout = 60s};
  struct Case {
    std::string name;
    NmapReport report;
    Status status;
    std::string detail;
    std::map<std::string, std::string> labels;
  };
  const std::vector<Case> cases = {
      {"unexpected", {.host_up = true, .ports = {.open = {22, 80}, .closed = {}, .other = {443}, .extra_not_closed = false}},
       Status::kDown, "unexpected open port(s): 80",
       {{"unexpected", "80"}, {"missing", ""}, {"undetermined", "443"}}},
      {"filtered", {.host_up = true, .ports = {.open = {22}, .closed = {}, .other = {443}, .extra_not_closed = false}},
       Status::kDegraded, "baseline port(s) nmap could not determine (filtered): 443",
       {{"unexpected", ""}, {"missing", ""}, {"undetermined", "443"}}},
      {"closed", {.host_up = true, .ports = {.open = {22}, .closed = {443}, .other = {}, .extra_not_closed = false}},
       Status::kDegraded, "baseline port(s) not open: 443", {{"unexpected", ""}, {"missing", "443"}, {"undetermined", ""}}},
      {"both", {.host_up = true, .ports = {.open = {}, .closed = {22}, .other = {443}, .extra_not_closed = false}},
       Status::kDegraded, "baseline port(s) not open: 22; nmap could not determine (filtered): 443",
       {{"unexpected", ""}, {"missing", "22"}, {"undetermined", "443"}}},
      {"match", {.host_up = true, .ports = {.open = {22, 443}, .closed = {80}, .other = {}, .extra_not_closed = false}},
       Status::kUp, "2 open port(s) match baseline", {{"unexpected", ""}, {"missing", ""}, {"undetermined", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = BuildResult(base::WallTime{}, 1500us, c.report, cfg);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.labels, c.labels);
    EXPECT_EQ(r.metrics.size(), 5u);
    EXPECT_DOUBLE_EQ(r.metrics.at("scan_ms"), 1.5);
    EXPECT_EQ(r.metrics.at("open_ports"), static_cast<double>(c.report.ports.open.size()));
  }
  Result down = BuildResult(base::WallTime{}, 2ms, NmapReport{}, cfg);
  EXPECT_EQ(down.status, Status::kDown);
  EXPECT_EQ(down.detail, "host did not respond to the scan");
  EXPECT_EQ(down.err.Text(), "portscan: host reported down");
  EXPECT_EQ(down.metrics, (std::map<std::string, double>{{"scan_ms", 2}}));
  EXPECT_TRUE(down.labels.empty());
}

// With the real nmap on loopback: ports the test holds open, ports it left closed.
class PortscanNmapTest : public ::testing::Test {};

TEST_F(PortscanNmapTest, OpenAndClosedPortsOnLoopback) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    net::testing::LoopbackSocket expected(v6), stray(v6), closed(v6, /*listen=*/false);
    ASSERT_TRUE(expected.ok() && stray.ok() && closed.ok());
    const std::string e = std::to_string(expected.port()), s = std::to_string(stray.port()),
                      c = std::to_string(closed.port());
    Addon addon;
    auto result = CheckOnce(addon, base::Background(), TargetFor({{"host", expected.host()},
                                                                                   {"ports", e + "," + s + "," + c},
                                                                                   {"baseline", e + "," + c},
                                                                                   {"host_timeout", "20s"}}));
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->status, Status::kDown);
    EXPECT_EQ(result->detail, "unexpected open port(s): " + s);
    EXPECT_EQ(result->labels.at("missing"), c);
    EXPECT_EQ(result->labels.at("undetermined"), "");
    EXPECT_EQ(result->metrics.at("open_ports"), 2);

    auto matched = CheckOnce(addon, base::Background(), TargetFor({{"host", expected.host()},
                                                                                    {"ports", base::ValueList{e, c}},
                                                                                    {"baseline", e},
                                                                                    {"host_timeout", "20s"}}));
    ASSERT_TRUE(matched.has_value()) << matched.error().Text();
    EXPECT_EQ(matched->status, Status::kUp);
    EXPECT_EQ(matched->detail, "1 open port(s) match baseline");
  }
}

// A port whose connection attempts a firewall drops reads as filtered: in a
// namespace of the test's own, with an nftables drop rule for one port.
TEST_F(PortscanNmapTest, DroppedPortIsUndetermined) {
  auto ns = testing::NetNamespace::Create("scan");
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  std::optional<base::Expected<Result>> result;
  std::string dropped;
  auto ran = (*ns)->RunInside([&] {
    net::testing::LoopbackSocket open_port, filtered_port;
    if (!open_port.ok() || !filtered_port.ok()) return;
    dropped = std::to_string(filtered_port.port());
    auto rule = (*ns)->Exec({"nft", "add table inet t; add chain inet t in { type filter hook input priority 0; }; "
                                    "add rule inet t in tcp dport " + dropped + " drop"});
    if (!rule) {
      result = base::Fail(rule.error());
      return;
    }
    Addon addon;
    result =
        CheckOnce(addon, base::Background(), TargetFor({{"host", "127.0.0.1"},
                                                     {"ports", std::to_string(open_port.port()) + "," + dropped},
                                                     {"baseline", std::to_string(open_port.port()) + "," + dropped},
                                                     {"host_timeout", "30s"}}));
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << (*result).error().Text();
  EXPECT_EQ((*result)->status, Status::kDegraded);
  EXPECT_EQ((*result)->detail, "baseline port(s) nmap could not determine (filtered): " + dropped);
  EXPECT_EQ((*result)->labels.at("undetermined"), dropped);
}

}  // namespace
}  // namespace rarada::addon::portscan
