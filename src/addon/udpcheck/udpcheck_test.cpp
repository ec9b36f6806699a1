#include "addon/udpcheck/udpcheck.h"

#include <gtest/gtest.h>

#include <future>

#include "guard/blocked.h"
#include "guard/guard.h"
#include "base/fake_clock.h"
#include "net/plain_network.h"
#include "net/test_listener.h"
#include "tests/support/udp_peer.h"

namespace rarada::addon::udpcheck {
namespace {

using namespace std::chrono_literals;
using testing::UdpPeer;

Target TargetFor(base::ValueMap params, base::Duration timeout = 0s) {
  Target t;
  t.check_id = "udp-1";
  t.timeout = timeout;
  t.params = std::move(params);
  return t;
}

TEST(UdpParseConfigTest, ProblemsInOrder) {
  const std::string big(1025, 'x');
  struct Case {
    std::string name;
    base::ValueMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no address", {{"payload", "x"}}, "param address: required"},
      {"no port", {{"address", "db"}, {"payload", "x"}}, R"(param address: want host:port, got "db")"},
      {"port 0", {{"address", "db:0"}, {"payload", "x"}}, R"(param address: "0" is not a port number)"},
      {"no payload", {{"address", "db:53"}}, "param payload: one of payload or payload_hex is required"},
      {"both payloads", {{"address", "db:53"}, {"payload", "x"}, {"payload_hex", "78"}},
       "param payload: set payload or payload_hex, not both"},
      {"odd hex", {{"address", "db:53"}, {"payload_hex", "787"}},
       "param payload_hex: not hex: encoding/hex: odd length hex string"},
      {"bad hex letter", {{"address", "db:53"}, {"payload_hex", "7g"}},
       "param payload_hex: not hex: encoding/hex: invalid byte: U+0067 'g'"},
      {"empty payload", {{"address", "db:53"}, {"payload", ""}}, "param payload: empty"},
      {"payload too big", {{"address", "db:53"}, {"payload", big}}, "param payload: 1025 bytes, at most 1024"},
      {"both expects", {{"address", "db:53"}, {"payload", "x"}, {"expect", "a"}, {"expect_hex", "61"}},
       "param expect: set expect or expect_hex, not both"},
      {"empty expect", {{"address", "db:53"}, {"payload", "x"}, {"expect_hex", ""}}, "param expect: empty"},
      {"attempts 0", {{"address", "db:53"}, {"payload", "x"}, {"attempts", 0}}, "param attempts: 0, want 1 to 5"},
      {"attempts 6", {{"address", "db:53"}, {"payload", "x"}, {"attempts", "6"}}, "param attempts: 6, want 1 to 5"},
      {"negative max_rtt", {{"address", "db:53"}, {"payload", "x"}, {"max_rtt", -1}}, "param max_rtt: negative"},
      {"unknown", {{"address", "db:53"}, {"payload", "x"}, {"retries", 2}}, "unknown param(s): retries"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(c.params);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().Text(), c.error) << c.name;
  }
}

TEST(UdpParseConfigTest, AcceptsTheBounds) {
  auto cfg = ParseConfig({{"address", "[::1]:53"}, {"payload", std::string(1024, 'x')}, {"attempts", 5}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->host, "::1");
  EXPECT_EQ(cfg->payload.size(), 1024u);
  EXPECT_EQ(cfg->attempts, 5);

  cfg = ParseConfig({{"address", "db:53"}, {"payload_hex", "00FFab"}, {"expect", "pong"}, {"attempts", 1}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->payload, std::string("\x00\xff\xab", 3));
  EXPECT_EQ(cfg->expect, "pong");
  EXPECT_EQ(cfg->attempts, 1);
  EXPECT_EQ(ParseConfig({{"address", "db:53"}, {"payload", "x"}})->attempts, 3);
}

TEST(UdpAttemptDeadlineTest, SharesWhatIsLeft) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 9s, clock);
  const base::MonoTime now = clock.MonoNow();
  EXPECT_EQ(AttemptDeadline(ctx, now, 3), now + 3s);
  EXPECT_EQ(AttemptDeadline(ctx, now + 3s, 2), now + 6s);
  EXPECT_EQ(AttemptDeadline(ctx, now + 9s, 1), std::nullopt);
  EXPECT_EQ(AttemptDeadline(base::Background(), now, 1), std::nullopt);
  cancel();
}

struct ReplyCase {
  std::string name;
  base::ValueMap extra;
  UdpPeer::Reply reply;
  Status status;
  std::string detail_prefix;
  std::string err;
};

class UdpCheckTest : public ::testing::Test {};

TEST_F(UdpCheckTest, GradesTheReplyOfARealPeer) {
  const std::vector<ReplyCase> cases = {
      {"echo", {}, testing::Echo, Status::kUp, "replied in ", ""},
      {"expected text", {{"expect", "ong"}}, [](std::string_view) { return std::string("pong!"); }, Status::kUp,
       "replied in ", ""},
      {"expected byte in the middle", {{"expect_hex", "00"}},
       [](std::string_view) { return std::string("a\0b", 3); }, Status::kUp, "replied in ", ""},
      {"missing text", {{"expect", "PONG"}}, [](std::string_view) { return std::string("pong"); }, Status::kDown,
       "unexpected reply", "reply of 4 bytes does not contain the expected bytes"},
      {"slow against a budget of 1ns", {{"max_rtt", "1ns"}}, testing::Echo, Status::kDegraded, "replied in ", ""},
  };
  for (const ReplyCase& c : cases) {
    auto peer = UdpPeer::Bind();
    ASSERT_TRUE(peer) << peer.error().Text();
    (*peer)->Serve(c.reply);
    base::ValueMap params = {{"address", (*peer)->Address()}, {"payload", "ping"}};
    for (const auto& [k, v] : c.extra) params[k] = v;
    Addon addon;
    auto result = CheckOnce(addon, base::Background(), TargetFor(params));
    ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
    EXPECT_EQ(result->status, c.status) << c.name;
    EXPECT_EQ(result->detail.rfind(c.detail_prefix, 0), 0u) << c.name << ": " << result->detail;
    EXPECT_EQ(result->err.empty() ? "" : result->err.Text(), c.err) << c.name;
    EXPECT_EQ(result->metrics.at("attempts"), 1) << c.name;
    EXPECT_TRUE(result->metrics.contains("rtt_ms")) << c.name;
    EXPECT_TRUE(result->metrics.contains("total_ms")) << c.name;
    EXPECT_FALSE(result->metrics.contains("dns_ms")) << c.name;
    EXPECT_EQ(result->labels.at("port"), std::to_string((*peer)->Port())) << c.name;
  }
}

TEST_F(UdpCheckTest, BudgetDetailNamesTheBudget) {
  auto peer = UdpPeer::Bind(/*v6=*/true);
  ASSERT_TRUE(peer) << peer.error().Text();
  (*peer)->Serve(testing::Echo);
  Addon addon;
  auto result = CheckOnce(addon, base::Background(), TargetFor({{"address", (*peer)->Address()}, {"payload", "x"}, {"max_rtt", "1ns"}}));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDegraded);
  EXPECT_TRUE(result->detail.ends_with(", budget 1ns")) << result->detail;
}

TEST_F(UdpCheckTest, ClosedPortIsUnreachableOnTheFirstAttempt) {
  // A bound socket that is closed again leaves a port nobody listens on;
  // the kernel answers the datagram with a port unreachable.
  int port = 0;
  {
    auto peer = UdpPeer::Bind();
    ASSERT_TRUE(peer) << peer.error().Text();
    port = (*peer)->Port();
  }
  Addon addon;
  auto result = CheckOnce(addon, base::Background(), TargetFor({{"address", "127.0.0.1:" + std::to_string(port)}, {"payload", "x"}}));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "port unreachable");
  EXPECT_NE(result->err.Text().find("connection refused"), std::string::npos) << result->err.Text();
  EXPECT_EQ(result->metrics.at("attempts"), 1);
  EXPECT_FALSE(result->metrics.contains("rtt_ms"));
}

TEST_F(UdpCheckTest, SilentTargetGetsEveryAttemptAtItsShareOfTheTimeout) {
  base::FakeClock clock;
  auto peer = UdpPeer::Bind();
  ASSERT_TRUE(peer) << peer.error().Text();
  Addon addon(clock);
  const base::MonoTime start = clock.MonoNow();
  auto running = std::async(std::launch::async, [&] {
    return CheckOnce(addon, base::Background(), TargetFor({{"address", (*peer)->Address()}, {"payload", "hello"}}, 9s));
  });
  std::vector<base::Duration> sent_at;
  for (int i = 0; i < 3; ++i) {
    auto datagram = (*peer)->Receive(10s);
    ASSERT_TRUE(datagram) << "attempt " << i + 1 << " never arrived";
    EXPECT_EQ(*datagram, "hello");
    sent_at.push_back(clock.MonoNow() - start);
    // The run's deadline and this attempt's end are armed before the send.
    ASSERT_TRUE(clock.BlockUntilTimers(2));
    clock.Advance(3s);
  }
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(sent_at, (std::vector<base::Duration>{0s, 3s, 6s}));
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "no reply after 3 attempts");
  EXPECT_EQ(result->err.Text(), "no reply within 9s");
  EXPECT_EQ(result->metrics.at("attempts"), 3);
  EXPECT_FALSE(result->metrics.contains("rtt_ms"));
  EXPECT_EQ(result->metrics.at("total_ms"), 9000);
  EXPECT_FALSE((*peer)->Receive(0s));
}

TEST_F(UdpCheckTest, NoTimeLeftAfterTheSocketOpensStartsNoAttempt) {
  // The lookup and the socket take the whole timeout between them.
  base::FakeClock clock;
  struct SlowNetwork final : net::Network {
    base::FakeClock& clock;
    explicit SlowNetwork(base::FakeClock& c) : clock(c) {}
    base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                           std::string_view address) override {
      auto conn = net::PlainNetwork().DialContext(ctx, network, address);
      clock.Advance(1s);
      return conn;
    }
    base::Expected<std::vector<net::IpAddress>> LookupIPAddr(const base::Context&, std::string_view) override {
      clock.Advance(1s);
      return std::vector<net::IpAddress>{net::IpAddress::V4(127, 0, 0, 1)};
    }
  };
  Target target = TargetFor({{"address", "echo.test:7"}, {"payload", "x"}}, 2s);
  target.network = std::make_shared<SlowNetwork>(clock);
  Addon addon(clock);
  auto result = CheckOnce(addon, base::Background(), target);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "no reply after 0 attempts");
  EXPECT_EQ(result->err.Text(), "no reply within 2s");
  EXPECT_FALSE(result->metrics.contains("attempts"));
  EXPECT_EQ(result->metrics.at("dns_ms"), 1000);
}

TEST_F(UdpCheckTest, EgressGuardRefusesTheAddress) {
  auto peer = UdpPeer::Bind();
  ASSERT_TRUE(peer) << peer.error().Text();
  Target target = TargetFor({{"address", (*peer)->Address()}, {"payload", "x"}});
  target.network = guard::New();
  Addon addon;
  auto result = CheckOnce(addon, base::Background(), target);
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), guard::ErrBlocked())) << result.error().Text();
  EXPECT_FALSE((*peer)->Receive(0s));
}

TEST_F(UdpCheckTest, UnresolvableHostIsDown) {
  struct NoHosts final : net::Network {
    base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context&, std::string_view,
                                                           std::string_view) override {
      return base::Fail("no dial expected");
    }
    base::Expected<std::vector<net::IpAddress>> LookupIPAddr(const base::Context&, std::string_view h) override {
      return base::Fail("lookup " + std::string(h) + ": no such host");
    }
  };
  Target target = TargetFor({{"address", "nowhere.test:53"}, {"payload", "x"}});
  target.network = std::make_shared<NoHosts>();
  Addon addon;
  auto result = CheckOnce(addon, base::Background(), target);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->detail, "host could not be resolved");
  EXPECT_TRUE(result->metrics.contains("dns_ms"));
  EXPECT_TRUE(result->metrics.contains("total_ms"));
  EXPECT_FALSE(result->metrics.contains("attempts"));
}

}  // namespace
}  // namespace rarada::addon::udpcheck
