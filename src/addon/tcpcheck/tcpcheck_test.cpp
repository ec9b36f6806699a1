#include "addon/tcpcheck/tcpcheck.h"

#include <gtest/gtest.h>
#include <sys/socket.h>


#include "base/clock.h"
#include "guard/guard.h"
#include "base/fake_clock.h"
#include "net/dns_error.h"
#include "net/op_error.h"
#include "net/plain_network.h"
#include "net/test_listener.h"

namespace rarada::addon::tcpcheck {
namespace {

using namespace std::chrono_literals;
using net::IpAddress;

Target TargetFor(base::ValueMap params) {
  Target t;
  t.check_id = "tcp-1";
  t.params = std::move(params);
  return t;
}

std::unique_ptr<net::Conn> PairConn() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  ::close(fds[1]);
  return net::Conn::FromSocket(base::UniqueFd(fds[0]), "tcp").value();
}

// A scripted network: each call is recorded; lookups and dials do what the
// test says and never touch a real address.
class FakeNetwork final : public net::Network {
 public:
  using LookupFn = std::function<base::Expected<std::vector<IpAddress>>(const base::Context&, std::string_view)>;
  using DialFn = std::function<base::Expected<std::unique_ptr<net::Conn>>(const base::Context&, std::string_view)>;

  LookupFn lookup = [](const base::Context&, std::string_view host) -> base::Expected<std::vector<IpAddress>> {
    return base::Fail(net::NotFoundError(std::string(host)));
  };
  DialFn dial = [](const base::Context&, std::string_view) -> base::Expected<std::unique_ptr<net::Conn>> {
    return PairConn();
  };
  std::vector<std::string> calls;

  base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                         std::string_view address) override {
    calls.push_back("dial " + std::string(network) + " " + std::string(address));
    return dial(ctx, address);
  }
  base::Expected<std::vector<IpAddress>> LookupIPAddr(const base::Context& ctx, std::string_view host) override {
    calls.push_back("lookup " + std::string(host));
    return lookup(ctx, host);
  }
};

base::Error RefusedError(std::string_view address) {
  return net::MakeOpError({.op = "dial", .net = "tcp", .addr = std::string(address)},
                          net::SyscallError("connect", ECONNREFUSED));
}

TEST(ParseConfigTest, ProblemsInOrder) {
  struct Case {
    std::string name;
    base::ValueMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"absent", {}, "param address: required"},
      {"empty", {{"address", ""}}, "param address: required"},
      {"not text", {{"address", 80}}, "param address: want a string, got int"},
      {"no port", {{"address", "db"}}, R"(param address: want host:port, got "db")"},
      {"colons", {{"address", "a:b:c"}}, R"(param address: want host:port, got "a:b:c")"},
      {"no host", {{"address", ":5432"}}, R"(param address: no host in ":5432")"},
      {"port 0", {{"address", "db:0"}}, R"(param address: "0" is not a port number)"},
      {"port too big", {{"address", "db:65536"}}, R"(param address: "65536" is not a port number)"},
      {"port name", {{"address", "db:ssh"}}, R"(param address: "ssh" is not a port number)"},
      {"empty port", {{"address", "db:"}}, R"(param address: "" is not a port number)"},
      {"negative budget", {{"address", "db:5432"}, {"max_connect", "-1s"}}, "param max_connect: negative"},
      {"bad budget", {{"address", "db:5432"}, {"max_connect", true}}, ""},
      {"unknown", {{"address", "db:5432"}, {"timeout", "1s"}, {"extra", 1}}, "unknown param(s): extra, timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.params);
    ASSERT_FALSE(cfg.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(cfg.error().Text(), c.error);
    }
    EXPECT_FALSE(Addon().Validate(TargetFor(c.params)).has_value());
  }
}

TEST(ParseConfigTest, Accepts) {
  auto cfg = ParseConfig({{"address", "[2001:db8::1]:22"}, {"max_connect", 250}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->host, "2001:db8::1");
  EXPECT_EQ(cfg->port, "22");
  EXPECT_EQ(cfg->max_connect, 250ms);
  auto plain = ParseConfig({{"address", "db:65535"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->max_connect, 0s);
  EXPECT_TRUE(Addon().Validate(TargetFor({{"address", "db:1"}, {"max_connect", "1.5s"}})).has_value());
}

TEST(DescribeTest, Descriptor) {
  Addon addon;
  EXPECT_EQ(addon.Name(), "tcpcheck");
  auto d = addon.Describe();
  EXPECT_EQ(d.summary, "TCP connect, with resolution and connect timed separately");
  ASSERT_EQ(d.params.size(), 2u);
  EXPECT_EQ(d.params[0].name, "address");
  EXPECT_EQ(d.params[0].summary, "host:port to connect to");
  EXPECT_TRUE(d.params[0].required);
  EXPECT_EQ(d.params[1].name, "max_connect");
  EXPECT_EQ(d.params[1].summary, "connect time above which the check is degraded");
  EXPECT_FALSE(d.params[1].required);
  EXPECT_TRUE(d.params[0].default_value.empty() && d.params[1].default_value.empty());
  EXPECT_FALSE(d.privileged || d.local_only || d.agent_only || d.takes_env || d.stateful);
  EXPECT_TRUE(d.requires_.empty() && d.metric_merge.empty());
}

// Real sockets on loopback through the plain network.
TEST(TcpCheckLoopbackTest, ListenerIsUp) {
  for (bool v6 : {false, true}) {
    net::testing::LoopbackSocket listener(v6);
    if (!listener.ok()) {
      ASSERT_TRUE(v6) << "cannot listen on 127.0.0.1";
      GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
    SCOPED_TRACE(listener.address());
    auto before = base::SystemClock().Now();
    auto result = CheckOnce(Addon(), base::Background(), TargetFor({{"address", listener.address()}}));
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->status, Status::kUp);
    EXPECT_TRUE(result->detail.starts_with("connected in ")) << result->detail;
    EXPECT_EQ(result->labels, (std::map<std::string, std::string>{{"port", std::to_string(listener.port())}}));
    EXPECT_EQ(result->metrics.count("dns_ms"), 0u);
    EXPECT_EQ(result->metrics.count("connect_ms"), 1u);
    EXPECT_EQ(result->metrics.count("total_ms"), 1u);
    EXPECT_GE(result->started_at, before);
    EXPECT_GT(result->duration, 0ns);
    EXPECT_TRUE(listener.Accept().valid());
  }
}

TEST(TcpCheckLoopbackTest, ClosedPortIsDownRefused) {
  net::testing::LoopbackSocket closed(false, /*listen=*/false);
  ASSERT_TRUE(closed.ok());
  auto result = CheckOnce(Addon(), base::Background(), TargetFor({{"address", closed.address()}}));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "connection refused");
  EXPECT_EQ(result->err.Text(), "dial tcp " + closed.address() + ": connect: connection refused");
  EXPECT_EQ(result->metrics.count("connect_ms"), 1u);
  EXPECT_EQ(result->metrics.count("total_ms"), 1u);
}

TEST(TcpCheckLoopbackTest, LocalhostIsResolvedAndTimed) {
  // Listen on the family the system resolver gives first for localhost,
  // since only the first address is dialled.
  auto answer = net::SystemLookup("localhost");
  ASSERT_TRUE(answer.has_value() && !answer->empty());
  net::testing::LoopbackSocket listener(!answer->front().IsV4());
  ASSERT_TRUE(listener.ok());
  auto result = CheckOnce(Addon(), base::Background(), TargetFor({{"address", "localhost:" + std::to_string(listener.port())}}));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->status, Status::kUp) << result->detail;
  EXPECT_EQ(result->metrics.count("dns_ms"), 1u);
  EXPECT_EQ(result->metrics.count("connect_ms"), 1u);
}

TEST(TcpCheckLoopbackTest, GuardRefusesLoopbackAsError) {
  net::testing::LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Target target = TargetFor({{"address", host + ":" + std::to_string(listener.port())}});
    target.network = guard::New();
    auto result = CheckOnce(Addon(), base::Background(), target);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), guard::ErrBlocked()));
  }
  EXPECT_FALSE(listener.Accept(0).valid());
}

// A fake network and a fake clock for the paths real sockets cannot show
// reliably: exact times, time-outs, resolver failures.
class TcpCheckFakeTest : public ::testing::Test {
 protected:
  base::Expected<Result> Run(base::ValueMap params, base::Duration timeout = 0s) {
    Target target = TargetFor(std::move(params));
    target.timeout = timeout;
    target.network = net_;
    return CheckOnce(addon_, base::Background(), target);
  }
  // The dial takes `d` of clock time and succeeds.
  void DialTakes(base::Duration d) {
    net_->dial = [this, d](const base::Context&, std::string_view) -> base::Expected<std::unique_ptr<net::Conn>> {
      clock_.Advance(d);
      return PairConn();
    };
  }

  base::FakeClock clock_;
  Addon addon_{clock_};
  std::shared_ptr<FakeNetwork> net_ = std::make_shared<FakeNetwork>();
};

TEST_F(TcpCheckFakeTest, LiteralsAreDialledWithoutLookup) {
  for (std::string address : {"192.0.2.7:443", "[2001:db8::1]:22"}) {
    SCOPED_TRACE(address);
    net_->calls.clear();
    auto result = Run({{"address", address}});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, Status::kUp);
    EXPECT_EQ(net_->calls, std::vector<std::string>{"dial tcp " + address});
    EXPECT_EQ(result->metrics.count("dns_ms"), 0u);
  }
}

TEST_F(TcpCheckFakeTest, ResolvedNameDialsFirstAddressOnlyAndTimesBoth) {
  net_->lookup = [this](const base::Context&, std::string_view) -> base::Expected<std::vector<IpAddress>> {
    clock_.Advance(30ms);
    return std::vector<IpAddress>{net::ParseIp("2001:db8::5").value(), IpAddress::V4(192, 0, 2, 7)};
  };
  net_->dial = [this](const base::Context&, std::string_view address) -> base::Expected<std::unique_ptr<net::Conn>> {
    clock_.Advance(12ms);
    return base::Fail(RefusedError(address));
  };
  auto result = Run({{"address", "db.test:5432"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(net_->calls, (std::vector<std::string>{"lookup db.test", "dial tcp [2001:db8::5]:5432"}));
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "connection refused");
  EXPECT_EQ(result->metrics, (std::map<std::string, double>{{"dns_ms", 30}, {"connect_ms", 12}, {"total_ms", 42}}));
  EXPECT_EQ(result->duration, 42ms);
  EXPECT_EQ(result->started_at, clock_.Now() - 42ms);
  EXPECT_EQ(result->labels.at("port"), "5432");
}

TEST_F(TcpCheckFakeTest, EmptyAnswerDialsTheNameItself) {
  net_->lookup = [](const base::Context&, std::string_view) -> base::Expected<std::vector<IpAddress>> {
    return std::vector<IpAddress>{};
  };
  auto result = Run({{"address", "db.test:5432"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(net_->calls, (std::vector<std::string>{"lookup db.test", "dial tcp db.test:5432"}));
}

TEST_F(TcpCheckFakeTest, LookupFailureIsDownWithOnlyDnsMs) {
  net_->lookup = [this](const base::Context&, std::string_view host) -> base::Expected<std::vector<IpAddress>> {
    clock_.Advance(7ms);
    return base::Fail(net::NotFoundError(std::string(host)));
  };
  auto result = Run({{"address", "nowhere.test:80"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "host could not be resolved");
  EXPECT_EQ(result->err.Text(), "lookup nowhere.test: no such host");
  EXPECT_EQ(result->metrics, (std::map<std::string, double>{{"dns_ms", 7}}));
  EXPECT_EQ(result->duration, 7ms);
  EXPECT_EQ(result->labels.at("port"), "80");
  EXPECT_EQ(net_->calls, std::vector<std::string>{"lookup nowhere.test"});
}

TEST_F(TcpCheckFakeTest, ErrBlockedIsTheCheckError) {
  // From the lookup, and (wrapped) from the dial.
  net_->lookup = [](const base::Context&, std::string_view) -> base::Expected<std::vector<IpAddress>> {
    return base::Fail(guard::ErrBlocked());
  };
  auto from_lookup = Run({{"address", "inside.test:80"}});
  ASSERT_FALSE(from_lookup.has_value());
  EXPECT_TRUE(from_lookup.error().SameAs(guard::ErrBlocked()));

  net_->dial = [](const base::Context&, std::string_view) -> base::Expected<std::unique_ptr<net::Conn>> {
    return base::Fail(base::Wrap("dial tcp 10.0.0.1:80", guard::ErrBlocked()));
  };
  auto from_dial = Run({{"address", "10.0.0.1:80"}});
  ASSERT_FALSE(from_dial.has_value());
  EXPECT_TRUE(base::Is(from_dial.error(), guard::ErrBlocked()));
}

TEST_F(TcpCheckFakeTest, BudgetDegradesOnlyAboveIt) {
  struct Case {
    std::string name;
    // (base::ValueMap::mapped_type is base::Value, whose name context.h's
    // Value() function hides.)
    base::ValueMap::mapped_type max_connect;  // null: absent
    base::Duration took;
    Status status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no budget", nullptr, 5s, Status::kUp, "connected in 5s"},
      {"zero budget", 0, 5s, Status::kUp, "connected in 5s"},
      {"equal", "500ms", 500ms, Status::kUp, "connected in 500ms"},
      {"just above", "500ms", 500ms + 1us, Status::kDegraded, "connected in 500ms, budget 500ms"},
      {"above", 1500, 2s, Status::kDegraded, "connected in 2s, budget 1.5s"},
      {"minutes", "2m", 3min, Status::kDegraded, "connected in 3m0s, budget 2m0s"},
      {"sub-ms", "1ms", 1250us, Status::kDegraded, "connected in 1ms, budget 1ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialTakes(c.took);
    base::ValueMap params{{"address", "192.0.2.7:443"}};
    if (!c.max_connect.IsNull()) params["max_connect"] = c.max_connect;
    auto result = Run(params, 1h);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->detail, c.detail);
    EXPECT_FALSE(result->err);
  }
}

TEST_F(TcpCheckFakeTest, DeadlineDefaultsToTenSeconds) {
  struct Case {
    base::Duration timeout, want;
  };
  for (const auto& c : std::vector<Case>{{0s, 10s}, {-1s, 10s}, {3s, 3s}}) {
    SCOPED_TRACE(c.timeout.count());
    std::optional<base::Duration> left;
    net_->dial = [&](const base::Context& ctx, std::string_view) -> base::Expected<std::unique_ptr<net::Conn>> {
      if (auto dl = ctx.Deadline()) left = *dl - clock_.MonoNow();
      return PairConn();
    };
    ASSERT_TRUE(Run({{"address", "192.0.2.7:443"}}, c.timeout).has_value());
    EXPECT_EQ(left, c.want);
  }
}

TEST_F(TcpCheckFakeTest, DeadlineDuringDialIsTimedOut) {
  // The run's time runs out while the dial waits; the clock moves on the
  // dialling thread itself, so the wait cannot miss the deadline.
  net_->dial = [&](const base::Context& ctx, std::string_view address) -> base::Expected<std::unique_ptr<net::Conn>> {
    clock_.Advance(10s);
    ctx.Wait();
    return base::Fail(net::MakeOpError({.op = "dial", .net = "tcp", .addr = std::string(address)},
                                       net::ContextEndedError(ctx)));
  };
  auto result = Run({{"address", "192.0.2.7:443"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "connection timed out");
  EXPECT_EQ(result->err.Text(), "dial tcp 192.0.2.7:443: i/o timeout");
  EXPECT_EQ(result->metrics.at("connect_ms"), 10000);
}

TEST_F(TcpCheckFakeTest, SlowLookupLeavesLessForTheConnect) {
  net_->lookup = [this](const base::Context&, std::string_view) -> base::Expected<std::vector<IpAddress>> {
    clock_.Advance(4s);
    return std::vector<IpAddress>{IpAddress::V4(192, 0, 2, 7)};
  };
  std::optional<base::Duration> left;
  net_->dial = [&](const base::Context& ctx, std::string_view) -> base::Expected<std::unique_ptr<net::Conn>> {
    if (auto dl = ctx.Deadline()) left = *dl - clock_.MonoNow();
    return PairConn();
  };
  ASSERT_TRUE(Run({{"address", "db.test:443"}}, 5s).has_value());
  EXPECT_EQ(left, 1s);
}

TEST_F(TcpCheckFakeTest, DialErrorThatIsATimeoutReadsTimedOut) {
  net_->dial = [](const base::Context&, std::string_view address) -> base::Expected<std::unique_ptr<net::Conn>> {
    return base::Fail(net::MakeOpError({.op = "dial", .net = "tcp", .addr = std::string(address), .timeout = true},
                                       net::SyscallError("connect", ETIMEDOUT)));
  };
  auto result = Run({{"address", "192.0.2.7:443"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->detail, "connection timed out");
  EXPECT_EQ(result->err.Text(), "dial tcp 192.0.2.7:443: connect: connection timed out");
}

TEST_F(TcpCheckFakeTest, OtherDialFailuresReadRefused) {
  net_->dial = [](const base::Context&, std::string_view address) -> base::Expected<std::unique_ptr<net::Conn>> {
    return base::Fail(net::MakeOpError({.op = "dial", .net = "tcp", .addr = std::string(address)},
                                       net::SyscallError("connect", ENETUNREACH)));
  };
  auto result = Run({{"address", "192.0.2.7:443"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "connection refused");
}

TEST_F(TcpCheckFakeTest, BadParamsRunNothing) {
  auto result = Run({{"address", "db"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), R"(param address: want host:port, got "db")");
  EXPECT_TRUE(net_->calls.empty());
}

}  // namespace
}  // namespace rarada::addon::tcpcheck
