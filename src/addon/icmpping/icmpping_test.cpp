#include "addon/icmpping/icmpping.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stop_token>
#include <thread>

#include "base/format.h"
#include "guard/blocked.h"
#include "guard/guard.h"
#include "addon/icmpping/echo.h"
#include "addon/icmpping/socket.h"
#include "base/fd.h"
#include "net/sockaddr.h"
#include "tests/support/net_namespace.h"

namespace rarada::addon::icmpping {
namespace {

using namespace std::chrono_literals;
using net::IpAddress;

Target TargetFor(base::ValueMap params, base::Duration timeout = 0s) {
  Target t;
  t.check_id = "ping-1";
  t.timeout = timeout;
  t.params = std::move(params);
  return t;
}

TEST(IcmpParseConfigTest, ProblemsInOrder) {
  struct Case {
    std::string name;
    base::ValueMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no host", {}, "param host: required"},
      {"count 0", {{"host", "h"}, {"count", 0}}, "param count: 0, want 1 to 100"},
      {"count 101", {{"host", "h"}, {"count", "101"}}, "param count: 101, want 1 to 100"},
      {"negative spacing", {{"host", "h"}, {"spacing", "-1s"}}, "param spacing: negative"},
      {"negative max_rtt", {{"host", "h"}, {"max_rtt", -5}}, "param max_rtt: negative"},
      {"loss -1", {{"host", "h"}, {"max_loss_pct", -1}}, "param max_loss_pct: -1, want 0 to 100"},
      {"loss 101", {{"host", "h"}, {"max_loss_pct", 101}}, "param max_loss_pct: 101, want 0 to 100"},
      {"unknown", {{"host", "h"}, {"ttl", 3}}, "unknown param(s): ttl"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(c.params);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().Text(), c.error) << c.name;
  }
  auto cfg = ParseConfig({{"host", "h"}, {"count", 100}, {"max_loss_pct", 100}, {"spacing", 0}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->count, 100);
  EXPECT_EQ(cfg->max_loss_pct, 100);
  EXPECT_EQ(cfg->spacing, 0s);
  cfg = ParseConfig({{"host", "h"}});
  EXPECT_EQ(cfg->count, 3);
  EXPECT_EQ(cfg->spacing, 200ms);
}

TEST(IcmpPickAddressTest, PrefersIpv4) {
  const IpAddress v6 = net::ParseIp("2001:db8::1").value();
  const IpAddress mapped = net::ParseIp("::ffff:192.0.2.7").value();
  const std::vector<IpAddress> answer = {v6, mapped};
  EXPECT_EQ(PickAddress(answer)->String(), "192.0.2.7");
  EXPECT_EQ(PickAddress(answer)->size(), 4u);
  EXPECT_EQ(PickAddress(std::vector<IpAddress>{v6}), v6);
  EXPECT_FALSE(PickAddress({}));
}

TEST(IcmpSummariseTest, MinMeanMax) {
  const std::vector<base::Duration> rtts = {3ns, 1ns, 4ns, 1ns};
  RttSummary s = Summarise(rtts);
  EXPECT_EQ(s.min, 1ns);
  EXPECT_EQ(s.avg, 2ns);  // 9/4 truncated
  EXPECT_EQ(s.max, 4ns);
}

// A network whose every name resolves to the given answer.
class FixedNetwork final : public net::Network {
 public:
  explicit FixedNetwork(std::vector<IpAddress> answer) : answer_(std::move(answer)) {}
  base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context&, std::string_view,
                                                         std::string_view) override {
    return base::Fail("no dial expected");
  }
  base::Expected<std::vector<IpAddress>> LookupIPAddr(const base::Context&, std::string_view) override {
    return answer_;
  }

 private:
  std::vector<IpAddress> answer_;
};

void ExpectAllReplied(const base::Expected<Result>& result, const std::string& ip, int count) {
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kUp) << result->detail;
  EXPECT_EQ(result->detail.rfind(fmt::format("{}/{} replies, avg ", count, count), 0), 0u) << result->detail;
  EXPECT_EQ(result->labels.at("target_ip"), ip);
  EXPECT_EQ(result->metrics.at("packets_sent"), count);
  EXPECT_EQ(result->metrics.at("packets_received"), count);
  EXPECT_EQ(result->metrics.at("loss_pct"), 0);
  for (const char* m : {"rtt_min_ms", "rtt_avg_ms", "rtt_max_ms"}) EXPECT_TRUE(result->metrics.contains(m)) << m;
  EXPECT_LE(result->metrics.at("rtt_min_ms"), result->metrics.at("rtt_avg_ms"));
  EXPECT_LE(result->metrics.at("rtt_avg_ms"), result->metrics.at("rtt_max_ms"));
}

// A spacing of 0 sends back to back, each reply awaited up to the run's
// deadline, so a loaded machine does not read as loss.
TEST(IcmpCheckTest, PingsLoopbackOfBothFamilies) {
  Addon addon;
  for (const std::string host : {"127.0.0.1", "::1"}) {
    // Prepared once, as the runner keeps it, for runs one after another.
    const Target target = TargetFor({{"host", host}, {"spacing", 0}});
    auto prepared = addon.Prepare(target);
    ASSERT_TRUE(prepared) << prepared.error().Text();
    for (int run = 0; run < 2; ++run) ExpectAllReplied((*prepared)->Check(base::Background(), target), host, 3);
  }
}

TEST(IcmpCheckTest, NameWithBothFamiliesIsPingedOnIpv4) {
  Target target = TargetFor({{"host", "both.test"}, {"count", 1}, {"spacing", 0}});
  target.network = std::make_shared<FixedNetwork>(
      std::vector<IpAddress>{net::ParseIp("::1").value(), net::ParseIp("::ffff:127.0.0.1").value()});
  ExpectAllReplied(CheckOnce(Addon(), base::Background(), target), "127.0.0.1", 1);
}

TEST(IcmpCheckTest, UnresolvedAndBlockedHosts) {
  Target empty = TargetFor({{"host", "none.test"}});
  empty.network = std::make_shared<FixedNetwork>(std::vector<IpAddress>{});
  auto result = CheckOnce(Addon(), base::Background(), empty);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "host could not be resolved");
  EXPECT_TRUE(result->err.empty());
  EXPECT_EQ(result->metrics, (std::map<std::string, double>{{"loss_pct", 100}}));
  EXPECT_TRUE(result->labels.empty());

  Target guarded = TargetFor({{"host", "127.0.0.1"}});
  guarded.network = guard::New();
  auto blocked = CheckOnce(Addon(), base::Background(), guarded);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), guard::ErrBlocked())) << blocked.error().Text();
}

TEST(IcmpCheckTest, DeadlineStopsSending) {
  // The first reply comes at once; the wait for the second request
  // outlasts the run, so it is never sent and never counted as lost.
  auto result = CheckOnce(Addon(), base::Background(), TargetFor({{"host", "127.0.0.1"}, {"count", 3}, {"spacing", "1h"}}, 3s));
  ExpectAllReplied(result, "127.0.0.1", 1);
}

// A namespace of its own, with ping sockets allowed to every group or to
// none, and an output filter the test may add.
class IcmpNamespace : public ::testing::Test {
 protected:
  void Make(bool ping_sockets) {
    auto ns = testing::NetNamespace::Create(ping_sockets ? "ping" : "raw");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::move(*ns);
    const std::string range = ping_sockets ? "0 2147483647" : "1 0";
    Must(ns_->Exec({"sh", "-c", "echo " + range + " > /proc/sys/net/ipv4/ping_group_range"}));
  }
  // Drops what matches `rule` on its way in, so the send succeeds and the
  // request is lost on the way (a drop on the way out fails the send).
  void Drop(const std::string& rule) {
    Must(ns_->Exec({"nft", "add table inet t"}));
    Must(ns_->Exec({"nft", "add chain inet t in { type filter hook input priority 0 ; }"}));
    Must(ns_->Exec({"nft", "add rule inet t in " + rule + " drop"}));
  }
  template <class T>
  void Must(const base::Expected<T>& done) {
    ASSERT_TRUE(done) << done.error().Text();
  }
  base::Expected<Result> PingInside(base::ValueMap params, base::Duration timeout = 0s) {
    std::optional<base::Expected<Result>> result;
    auto ran = ns_->RunInside([&] { result = CheckOnce(Addon(), base::Background(), TargetFor(params, timeout)); });
    if (!ran) return base::Fail(ran.error());
    return *result;
  }
  std::unique_ptr<testing::NetNamespace> ns_;
};

TEST_F(IcmpNamespace, RawSocketWhenPingSocketsAreRefused) {
  Make(/*ping_sockets=*/false);
  for (const std::string host : {"127.0.0.1", "::1"}) {
    Must(ns_->RunInside([&] {
      auto socket = Listen(net::ParseIp(host).value());
      ASSERT_TRUE(socket) << socket.error().Text();
      EXPECT_TRUE(socket->raw) << host;
    }));
    ExpectAllReplied(PingInside({{"host", host}, {"spacing", 0}}), host, 3);
  }
}

TEST_F(IcmpNamespace, PingSocketWhenAllowed) {
  Make(/*ping_sockets=*/true);
  for (const std::string host : {"127.0.0.1", "::1"}) {
    Must(ns_->RunInside([&] {
      auto socket = Listen(net::ParseIp(host).value());
      ASSERT_TRUE(socket) << socket.error().Text();
      EXPECT_FALSE(socket->raw) << host;
    }));
    ExpectAllReplied(PingInside({{"host", host}, {"spacing", 0}}), host, 3);
  }
}

TEST_F(IcmpNamespace, OneLostRequestDegrades) {
  for (bool ping_sockets : {true, false}) {
    Make(ping_sockets);
    Drop("icmp type echo-request icmp sequence 2");
    auto result = PingInside({{"host", "127.0.0.1"}, {"spacing", "500ms"}});
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, Status::kDegraded);
    EXPECT_EQ(result->detail.rfind("33% packet loss, avg ", 0), 0u) << result->detail;
    EXPECT_EQ(result->metrics.at("packets_sent"), 3);
    EXPECT_EQ(result->metrics.at("packets_received"), 2);

    auto tolerated = PingInside({{"host", "127.0.0.1"}, {"spacing", "500ms"}, {"max_loss_pct", 50}});
    ASSERT_TRUE(tolerated) << tolerated.error().Text();
    EXPECT_EQ(tolerated->status, Status::kUp) << tolerated->detail;
    EXPECT_EQ(tolerated->detail.rfind("2/3 replies, avg ", 0), 0u) << tolerated->detail;

    auto budget = PingInside({{"host", "127.0.0.1"}, {"spacing", "500ms"}, {"max_loss_pct", 10}});
    ASSERT_TRUE(budget) << budget.error().Text();
    EXPECT_EQ(budget->detail, "33% packet loss, budget 10%");
  }
}

TEST_F(IcmpNamespace, EveryRequestLostIsDown) {
  Make(/*ping_sockets=*/true);
  Drop("meta l4proto { icmp, ipv6-icmp }");
  for (const std::string host : {"127.0.0.1", "::1"}) {
    auto result = PingInside({{"host", host}, {"spacing", "50ms"}});
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, Status::kDown);
    EXPECT_EQ(result->detail, "no reply to 3 echo request(s)");
    EXPECT_EQ(result->err.Text(), "100% packet loss");
    EXPECT_EQ(result->metrics, (std::map<std::string, double>{
                                   {"loss_pct", 100}, {"packets_received", 0}, {"packets_sent", 3}}));
  }
}

TEST_F(IcmpNamespace, ConcurrentRunsCountOnlyTheirOwnReplies) {
  for (bool ping_sockets : {true, false}) {
    Make(ping_sockets);
    Must(ns_->RunInside([&] {
      // One instance, as the registry holds it, serves every run.
      Addon addon;
      std::vector<std::jthread> runs;
      std::vector<base::Expected<Result>> results(4, base::Fail("not run"));
      for (std::size_t i = 0; i < results.size(); ++i) {
        runs.emplace_back([&, i] {
          results[i] = CheckOnce(addon, base::Background(), TargetFor({{"host", "127.0.0.1"}, {"count", 5},
                                                                 {"spacing", 0}}));
        });
      }
      for (auto& t : runs) t.join();
      for (const auto& r : results) ExpectAllReplied(r, "127.0.0.1", 5);
    }));
  }
}

TEST_F(IcmpNamespace, RawSocketIgnoresRepliesToOtherPings) {
  // Our requests (a 40-byte message, 60 bytes with the IP header) are
  // dropped; another program's pings with the same sequence numbers get
  // their replies, which reach our raw socket too and must not count.
  Make(/*ping_sockets=*/false);
  Drop("ip length 60 icmp type echo-request");
  Must(ns_->RunInside([&] {
    base::UniqueFd other(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    ASSERT_TRUE(other) << "raw socket: " << errno;
    auto to = net::ToSockaddr({.ip = IpAddress::V4(127, 0, 0, 1), .port = 0}).value();
    std::jthread pinger([&](std::stop_token stop) {
      for (std::uint16_t n = 0; !stop.stop_requested(); ++n) {
        std::string request = EncodeEchoRequest(false, 0xbeef, static_cast<std::uint16_t>(n % 3 + 1), false);
        request.resize(16);  // 8 bytes of payload: not matched by the drop rule
        request[2] = request[3] = 0;
        const std::uint16_t sum = InternetChecksum(request);
        request[2] = static_cast<char>(sum >> 8);
        request[3] = static_cast<char>(sum & 0xff);
        (void)::sendto(other.get(), request.data(), request.size(), 0, to.get(), to.len);
        // Paced, so the replies do not crowd our socket's buffer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto result = CheckOnce(Addon(), base::Background(), TargetFor({{"host", "127.0.0.1"}, {"spacing", "50ms"}}));
    pinger.request_stop();
    pinger.join();
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->detail, "no reply to 3 echo request(s)");
    EXPECT_EQ(result->metrics.at("packets_received"), 0);
  }));
}

}  // namespace
}  // namespace rarada::addon::icmpping
