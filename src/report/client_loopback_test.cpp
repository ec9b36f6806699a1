// The client against the fake zarn over real HTTP on loopback, through the
// default transport.
#include "report/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "net/test_listener.h"
#include "report/client_errors.h"
#include "report/loopback_fixture.h"
#include "report/outdated_error.h"
#include "report/version.h"
#include "tests/support/fake_zarn.h"

namespace rarada::report {
namespace {

using namespace std::chrono_literals;
using rarada::testing::FakeZarn;
using rarada::testing::ZarnAnswer;

Event Plain() { return Event{.message = "tcpcheck ok db", .level = 200, .tags = {"addon:tcpcheck"}}; }

class ClientLoopbackTest : public testing_support::ZarnLoopbackTest {
 protected:
  Client Ingest() { return Make({.ingest = zarn_.options().ingest_token}); }
};

TEST_F(ClientLoopbackTest, SendsAnEventAndReadsTheAckOverOneKeptConnection) {
  zarn_.SetAck("tpl_9", true);
  auto client = New(zarn_.BaseUrl() + "/", zarn_.options().ingest_token);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  client->SetLogger(base::Logger(logs_));

  for (int i = 0; i < 2; ++i) {
    auto ack = client->Send(base::Background(), Plain());
    ASSERT_TRUE(ack.has_value()) << ack.error().Text();
    EXPECT_EQ(*ack, (Ack{"tpl_9", true}));
  }
  auto requests = zarn_.RequestsTo("/v1/ingest");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("User-Agent"), UserAgent());
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer " + zarn_.options().ingest_token);
  EXPECT_EQ(requests[0].body, *Encode(Plain()));
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_TRUE(logs_->Records().empty());
}

TEST_F(ClientLoopbackTest, EveryRouteWithItsCredential) {
  Client agent = Make({.agent = zarn_.options().agent_token});
  Event assigned = Plain();
  assigned.assignment_id = "asg_1";
  ASSERT_TRUE(agent.Send(base::Background(), assigned).has_value());
  ASSERT_TRUE(agent.AgentHeartbeat(base::Background(), Plain(), {"tcpcheck"}).has_value());

  Client fleet = Make({.fleet = zarn_.options().fleet_token});
  ASSERT_TRUE(fleet.Send(base::Background(), assigned).has_value());
  ASSERT_TRUE(fleet.FleetHeartbeat(base::Background(), 4, "v3", FleetStats{}).has_value());

  EXPECT_EQ(zarn_.RequestsTo("/v1/agent/results").size(), 1u);
  EXPECT_EQ(zarn_.RequestsTo("/v1/fleet/results").size(), 1u);
  auto heartbeat = zarn_.RequestsTo("/v1/agent/heartbeat");
  ASSERT_EQ(heartbeat.size(), 1u);
  EXPECT_EQ(heartbeat[0].body, R"({"message":"tcpcheck ok db","level":200,"tags":["addon:tcpcheck"],"rarada":["tcpcheck"]})");
  EXPECT_EQ(zarn_.RequestsTo("/v1/fleet/heartbeat").size(), 1u);

  Client wrong = Make({.ingest = "ing_not-this-one"});
  auto refused = wrong.Send(base::Background(), Plain());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "ingest: token rejected (401)");
}

TEST_F(ClientLoopbackTest, ScriptedFailuresAreClassed) {
  Client client = Ingest();
  zarn_.Script("/v1/ingest", ZarnAnswer{.status = 503, .headers = {{"Retry-After", "30"}}, .body = "busy"});
  zarn_.Script("/v1/ingest", ZarnAnswer{.status = 202, .body = R"({"template_id":"tpl_2"})", .drop = true});
  zarn_.Script("/v1/ingest", ZarnAnswer{.status = 404, .body = "no"});

  auto busy = client.Send(base::Background(), Plain());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Text(), "ingest: status 503, retry after 30s");
  EXPECT_EQ(base::As<RetryableError>(busy.error())->body, "busy");

  // The zarn said 202 before the connection went: the event is delivered.
  auto dropped = client.Send(base::Background(), Plain());
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Text();

  auto missing = client.Send(base::Background(), Plain());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "ingest: status 404: no");
  EXPECT_FALSE(Retryable(missing.error()));
}

TEST_F(ClientLoopbackTest, A426HoldsTheClientWithoutFurtherRequests) {
  Client client = Ingest();
  zarn_.Script("/v1/ingest", ZarnAnswer{.status = 426, .body = R"({"code":"client_outdated","min_version":"0.6.0"})"});
  auto first = client.Send(base::Background(), Plain());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(base::As<OutdatedError>(first.error())->min_version, "0.6.0");
  EXPECT_EQ(base::As<OutdatedError>(first.error())->zarn_version, "2.7.0");

  auto held = client.Send(base::Background(), Plain());
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(Outdated(held.error()));
  EXPECT_EQ(zarn_.Requests().size(), 1u);
  EXPECT_EQ(logs_->Records().size(), 1u);
}

TEST_F(ClientLoopbackTest, ARedirectIsNeverFollowed) {
  FakeZarn elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  Client client = Ingest();
  zarn_.Script("/v1/ingest", ZarnAnswer{.status = 307, .headers = {{"Location", elsewhere.BaseUrl() + "/v1/ingest"}}});
  auto ack = client.Send(base::Background(), Plain());
  ASSERT_FALSE(ack.has_value());
  EXPECT_EQ(ack.error().Text(), "ingest: status 307");
  EXPECT_TRUE(Retryable(ack.error()));
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(ClientLoopbackTest, NoServerIsRetryableAndACancelledCallerIsNot) {
  net::testing::LoopbackSocket refusing(false, false);
  ASSERT_TRUE(refusing.ok());
  auto client = New("http://" + refusing.address(), zarn_.options().ingest_token);
  ASSERT_TRUE(client.has_value());
  client->SetLogger(base::Logger(logs_));

  auto refused = client->Send(base::Background(), Plain());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "ingest: status 0");
  EXPECT_NE(base::As<RetryableError>(refused.error())->body, "");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto cancelled = client->Send(ctx, Plain());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Cancelled(cancelled.error()));
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled()));
}

}  // namespace
}  // namespace rarada::report
