#include "addon/tlscert/tlscert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "guard/blocked.h"
#include "guard/guard.h"
#include "base/clock.h"
#include "base/fake_clock.h"
#include "net/test_listener.h"
#include "net/x509.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_tls_server.h"

namespace rarada::addon::tlscert {
namespace {

using namespace std::chrono_literals;
namespace ts = rarada::testing;
using ::testing::DoubleNear;
using ::testing::HasSubstr;

Target TargetFor(base::ValueMap params) {
  Target t;
  t.check_id = "tls-1";
  t.params = std::move(params);
  return t;
}

base::ValueMap Params(std::initializer_list<std::pair<const std::string, std::string>> kv) {
  base::ValueMap m;
  for (const auto& [k, v] : kv) m[k] = base::Value(v);
  return m;
}

TEST(TlsCertConfigTest, AddressesAndTheirProblems) {
  struct Case {
    std::string address;
    std::string host, port, error;
  };
  const Case cases[] = {
      {"example.com", "example.com", "443", ""},
      {"example.com:8443", "example.com", "8443", ""},
      {"[2001:db8::1]:8443", "2001:db8::1", "8443", ""},
      {"2001:db8::1", "2001:db8::1", "443", ""},
      {"[2001:db8::1]", "2001:db8::1", "443", ""},
      {"", "", "", "param address: required"},
      {":443", "", "", "param address: no host in \":443\""},
      {"host:0", "", "", "param address: \"0\" is not a port number"},
      {"host:https", "", "", "param address: \"https\" is not a port number"},
      {"host:65536", "", "", "param address: \"65536\" is not a port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto cfg = ParseConfig(Params({{"address", c.address}}));
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->host, c.host);
    EXPECT_EQ(cfg->port, c.port);
    EXPECT_EQ(cfg->server_name, c.host);
    EXPECT_EQ(cfg->warn_before, 504h);
  }
}

TEST(TlsCertConfigTest, ServerNameWarnBeforeAndUnknownKeys) {
  auto cfg = ParseConfig(Params({{"address", "10.0.0.1:443"}, {"server_name", "www.test"}, {"warn_before", "72h"}}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->server_name, "www.test");
  EXPECT_EQ(cfg->warn_before, 72h);

  base::ValueMap millis = Params({{"address", "h"}});
  millis["warn_before"] = base::Value(1500);
  EXPECT_EQ(ParseConfig(millis)->warn_before, 1500ms);

  auto negative = ParseConfig(Params({{"address", "h"}, {"warn_before", "-1h"}}));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "param warn_before: negative");

  auto unknown = ParseConfig(Params({{"address", "h"}, {"port", "1"}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown param(s): port");
  EXPECT_FALSE(Addon().Validate(TargetFor(Params({{"address", "h:0"}}))));
}

TEST(TlsCertHumanDaysTest, DaysFromADayUpElseHours) {
  EXPECT_EQ(HumanDays(23h + 50min), "23h");
  EXPECT_EQ(HumanDays(24h), "1d");
  EXPECT_EQ(HumanDays(47h), "1d");
  EXPECT_EQ(HumanDays(10 * 24h + 5h), "10d");
  EXPECT_EQ(HumanDays(59min), "0h");
}

TEST(TlsCertDescribeTest, Descriptor) {
  Descriptor d = Addon().Describe();
  EXPECT_EQ(d.summary, "TLS certificate expiry and chain validity");
  ASSERT_EQ(d.params.size(), 3u);
  EXPECT_EQ(d.params[0].name, "address");
  EXPECT_TRUE(d.params[0].required);
  EXPECT_EQ(d.params[2].default_value, "504h (21 days)");
  EXPECT_FALSE(d.privileged || d.local_only || d.agent_only || d.takes_env || d.stateful);
  EXPECT_TRUE(d.metric_merge.empty());
}

// Servers on loopback with certificates the test makes; the addon judges
// them at a fake time that starts at the real one, so days left are exact.
class TlsCertLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = ts::TestCa::New("Loopback Root");
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_.emplace(*ca);
    auto pool = net::CertPool::New();
    ASSERT_TRUE(pool->AppendCertsFromPem(ca_->CertPem()));
    roots_ = pool;
  }

  // A clock whose time is a whole second before now: certificates carry
  // whole seconds, so the time left is never short of what was asked.
  static base::WallTime WholeSecondBeforeNow() {
    return std::chrono::floor<std::chrono::seconds>(base::SystemClock().Now()) - 1s;
  }

  base::Expected<Result> Run(const ts::PemPair& leaf, base::ValueMap params, base::Clock& clock) {
    ts::TestTlsServer server({.leaf = leaf});
    EXPECT_TRUE(server.Start());
    params["address"] = base::Value(server.address());
    Addon addon(clock, roots_);
    return CheckOnce(addon, base::Background(), TargetFor(std::move(params)));
  }

  std::optional<ts::TestCa> ca_;
  std::shared_ptr<const net::CertPool> roots_;
};

TEST_F(TlsCertLoopbackTest, VerdictsOverCertificates) {
  base::FakeClock clock(WholeSecondBeforeNow());
  auto intermediate = ca_->IssueIntermediate("Loopback Intermediate").value();
  const ts::LeafOptions ninety{.not_after = 90 * 24h};
  auto with_chain = intermediate.Issue(ninety).value();
  auto without_chain = with_chain;
  without_chain.chain_pem.clear();

  struct Case {
    std::string name;
    ts::PemPair leaf;
    base::ValueMap extra;
    Status status;
    std::string detail;
    double days;
    double chain_length;
    std::string issuer;
    std::string subject = "localhost";
  };
  const Case cases[] = {
      {"valid 90 days", ca_->Issue(ninety).value(), {}, Status::kUp, "certificate valid for 90d", 90, 1,
       "Loopback Root"},
      {"10 days left, default warning", ca_->Issue({.not_after = 10 * 24h}).value(), {}, Status::kDegraded,
       "certificate expires in 10d", 10, 1, "Loopback Root"},
      {"10 days left, no warning", ca_->Issue({.not_after = 10 * 24h}).value(), Params({{"warn_before", "0"}}),
       Status::kUp, "certificate valid for 10d", 10, 1, "Loopback Root"},
      {"expired", ca_->Issue({.not_before = -48h, .not_after = -24h}).value(), {}, Status::kDown,
       "certificate has expired", -1, 1, "Loopback Root"},
      {"not yet valid", ca_->Issue({.not_before = 24h, .not_after = 48h}).value(), {}, Status::kDown,
       "certificate has expired", 2, 1, "Loopback Root"},
      {"another name", ca_->Issue({.common_name = "other.test", .dns_names = {"other.test"}, .ip_addresses = {}})
                            .value(),
       {}, Status::kDown, "certificate is not valid for this hostname", 1, 1, "Loopback Root", "other.test"},
      {"another name, given as server_name",
       ca_->Issue({.common_name = "other.test", .dns_names = {"other.test"}, .ip_addresses = {}}).value(),
       Params({{"server_name", "other.test"}}), Status::kDegraded, "certificate expires in 1d", 1, 1,
       "Loopback Root", "other.test"},
      {"self-signed", ts::TestCa::SelfSigned(ninety).value(), {}, Status::kDown,
       "certificate issuer is not trusted", 90, 1, "localhost"},
      {"intermediate sent", with_chain, {}, Status::kUp, "certificate valid for 90d", 90, 2,
       "Loopback Intermediate"},
      {"intermediate not sent", without_chain, {}, Status::kDown, "certificate issuer is not trusted", 90, 1,
       "Loopback Intermediate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Run(c.leaf, c.extra, clock);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->detail, c.detail);
    EXPECT_EQ(result->err.empty(), c.status != Status::kDown) << result->err.Text();
    EXPECT_THAT(result->metrics.at("days_until_expiry"), DoubleNear(c.days, 0.01));
    EXPECT_EQ(result->metrics.at("chain_length"), c.chain_length);
    EXPECT_TRUE(result->metrics.count("handshake_ms"));  // 0 on the fake clock
    EXPECT_EQ(result->labels.at("issuer"), c.issuer);
    EXPECT_EQ(result->labels.at("subject"), c.subject);
    EXPECT_EQ(result->started_at, clock.Now());
  }
}

TEST_F(TlsCertLoopbackTest, ExactlyWarnBeforeLeftIsDegraded) {
  auto leaf = ca_->Issue({.not_after = 30 * 24h}).value();
  auto not_after = net::ParsePemCertificates(leaf.cert_pem).value().front().NotAfter();
  base::FakeClock clock(not_after - 504h);
  auto result = Run(leaf, {}, clock);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDegraded);
  EXPECT_EQ(result->detail, "certificate expires in 21d");
}

TEST_F(TlsCertLoopbackTest, LongNamesAreCutAtACharacterBoundary) {
  std::string long_name;
  for (int i = 0; i < 40; ++i) long_name += "\xc3\x84";  // 40 times "Ä": 80 bytes
  auto ca = ts::TestCa::New(long_name).value();
  auto pool = net::CertPool::New();
  pool->AppendCertsFromPem(ca.CertPem());
  roots_ = pool;
  base::FakeClock clock(WholeSecondBeforeNow());
  auto result = Run(ca.Issue().value(), {}, clock);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->labels.at("issuer"), long_name.substr(0, 64));
}

TEST_F(TlsCertLoopbackTest, RefusedPortGivesOnlyTheHandshakeTime) {
  net::testing::LoopbackSocket closed(false, /*listen=*/false);
  ASSERT_TRUE(closed.ok());
  Addon addon(base::SystemClock(), roots_);
  auto result =
      CheckOnce(addon, base::Background(), TargetFor(Params({{"address", closed.address()}})));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "connection refused");
  EXPECT_EQ(result->metrics.size(), 1u);
  EXPECT_TRUE(result->metrics.count("handshake_ms"));
  EXPECT_TRUE(result->labels.empty());
}

TEST_F(TlsCertLoopbackTest, SilentServerTimesOut) {
  net::testing::LoopbackSocket silent;
  ASSERT_TRUE(silent.ok());
  Addon addon(base::SystemClock(), roots_);
  Target target = TargetFor(Params({{"address", silent.address()}}));
  target.timeout = 200ms;
  auto result = CheckOnce(addon, base::Background(), target);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "handshake timed out");
}

TEST_F(TlsCertLoopbackTest, PlainTextServerFailsTheHandshake) {
  net::testing::LoopbackSocket plain;
  ASSERT_TRUE(plain.ok());
  std::jthread server([&] {
    base::UniqueFd conn = plain.Accept();
    if (conn) (void)::send(conn.get(), "HTTP/1.1 400 Bad Request\r\n\r\n", 28, MSG_NOSIGNAL);
  });
  Addon addon(base::SystemClock(), roots_);
  auto result =
      CheckOnce(addon, base::Background(), TargetFor(Params({{"address", plain.address()}})));
  server.join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kDown);
  EXPECT_EQ(result->detail, "TLS handshake failed");
}

TEST_F(TlsCertLoopbackTest, GuardedNetworkReturnsBlockedAsTheError) {
  ts::TestTlsServer server({.leaf = ca_->Issue().value()});
  ASSERT_TRUE(server.Start());
  Target target = TargetFor(Params({{"address", server.address()}}));
  target.network = guard::New();
  auto result = CheckOnce(Addon(base::SystemClock(), roots_), base::Background(), target);
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), guard::ErrBlocked()));
  EXPECT_EQ(server.Handshakes(), 0);
}

}  // namespace
}  // namespace rarada::addon::tlscert
