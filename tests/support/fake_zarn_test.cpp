#include "tests/support/fake_zarn.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <string>
#include <vector>

namespace rarada::testing {
namespace {

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

TEST(FakeZarn, ServesTheRoutesWithTheirOwnCredentials) {
  FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  httplib::Client http(zarn.BaseUrl());
  const auto& o = zarn.options();
  const std::string event = R"({"message":"m","level":200})";
  struct Case {
    std::string method;
    std::string path;
    std::string token;
    std::string body;
    int want;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/ingest", o.ingest_token, event, 202},
      {"POST", "/v1/ingest", o.agent_token, event, 401},
      {"POST", "/v1/ingest", "", event, 401},
      {"POST", "/v1/ingest", o.ingest_token, "{}", 400},
      {"POST", "/v1/agent/results", o.agent_token, event, 202},
      {"POST", "/v1/agent/results", o.fleet_token, event, 401},
      {"POST", "/v1/fleet/results", o.fleet_token, event, 202},
      {"POST", "/v1/agent/heartbeat", o.agent_token, R"({"rarada":[]})", 204},
      {"POST", "/v1/fleet/heartbeat", o.fleet_token, R"({"observed_slots":1})", 204},
      {"POST", "/v1/fleet/heartbeat", o.ingest_token, "{}", 401},
      {"GET", "/v1/ingest", o.ingest_token, "", 405},
      {"POST", "/v1/nothing", o.ingest_token, "{}", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.token);
    httplib::Headers headers = c.token.empty() ? httplib::Headers{} : Bearer(c.token);
    auto res = c.method == "GET" ? http.Get(c.path.c_str(), headers)
                                 : http.Post(c.path.c_str(), headers, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    EXPECT_EQ(res->get_header_value("X-Quorlane-Version"), "2.7.0");
    if (c.want == 202) {
      EXPECT_EQ(res->body, R"({"template_id":"tpl_fake","alerted":false})");
    }
  }

  auto recorded = zarn.RequestsTo("/v1/agent/heartbeat");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].body, R"({"rarada":[]})");
  EXPECT_EQ(recorded[0].Header("authorization"), "Bearer " + o.agent_token);
  EXPECT_FALSE(recorded[0].Header("REMOTE_ADDR").has_value());
  EXPECT_EQ(zarn.Requests().size(), cases.size());
}

TEST(FakeZarn, ScriptedAnswersComeFirstAndInOrder) {
  FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  httplib::Client http(zarn.BaseUrl());
  zarn.Script("/v1/ingest", ZarnAnswer{.status = 503, .headers = {{"Retry-After", "30"}}});
  zarn.Script("/v1/ingest", ZarnAnswer{.status = 426, .headers = {{"X-Quorlane-Version", "3.0.0"}},
                                       .body = R"({"code":"client_outdated","min_version":"0.6.0"})"});
  zarn.Script("*", ZarnAnswer{.status = 404});
  zarn.SetVersionHeaders("", "0.6.0");

  auto first = http.Post("/v1/ingest", "{}", "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->get_header_value("Retry-After"), "30");
  EXPECT_FALSE(first->has_header("X-Quorlane-Version"));
  EXPECT_EQ(first->get_header_value("X-Quorlane-Client-Unsupported"), "0.6.0");

  auto second = http.Post("/v1/ingest", "{}", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 426);
  EXPECT_EQ(second->get_header_value("X-Quorlane-Version"), "3.0.0");
  EXPECT_EQ(second->get_header_value_count("X-Quorlane-Version"), 1u);

  auto any = http.Get("/v1/agent/config?version=0&wait=30");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->status, 404);
  EXPECT_EQ(zarn.RequestsTo("/v1/agent/config")[0].query, "version=0&wait=30");

  auto unscripted = http.Post("/v1/ingest", "{}", "application/json");
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 401);
}

TEST(FakeZarn, ADroppedAnswerBreaksOffAfterItsHead) {
  FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  httplib::Client http(zarn.BaseUrl());
  zarn.Script("/v1/ingest", ZarnAnswer{.status = 202, .body = "{}", .drop = true});
  auto res = http.Post("/v1/ingest", "{}", "application/json");
  EXPECT_FALSE(res);
}

TEST(FakeZarn, AnAddedRouteMayServeAPathPrefix) {
  FakeZarn zarn;
  zarn.Route("POST", "/v1/fleet/artifacts/*", FakeZarn::Credential::kFleet,
             [](const base::Context&, const ZarnRequest& request) {
               return ZarnAnswer{.status = request.query == "missing=1" ? 204 : 201, .content_type = ""};
             });
  ASSERT_TRUE(zarn.Start());
  httplib::Client http(zarn.BaseUrl());
  auto headers = Bearer(zarn.options().fleet_token);
  auto uploaded = http.Post("/v1/fleet/artifacts/0123", headers, "bytes", "application/octet-stream");
  auto missing = http.Post("/v1/fleet/artifacts/0123?missing=1", headers, "", "application/octet-stream");
  auto other = http.Post("/v1/fleet/other", headers, "", "application/octet-stream");
  ASSERT_TRUE(uploaded && missing && other);
  EXPECT_EQ(uploaded->status, 201);
  EXPECT_EQ(missing->status, 204);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(zarn.RequestsTo("/v1/fleet/artifacts/0123").size(), 2u);
}

TEST(FakeZarn, AddedRoutesMayHoldARequestUntilShutdown) {
  std::promise<void> holding;
  std::future<httplib::Result> answer;
  {
    FakeZarn zarn;
    zarn.Route("GET", "/v1/agent/config", FakeZarn::Credential::kAgent,
               [&](const base::Context& stop, const ZarnRequest&) {
                 holding.set_value();
                 stop.Wait();
                 return ZarnAnswer{.status = 200, .body = R"({"version":"1","changed":false})"};
               });
    ASSERT_TRUE(zarn.Start());
    std::string base = zarn.BaseUrl();
    std::string token = zarn.options().agent_token;
    answer = std::async(std::launch::async, [base, token] {
      httplib::Client http(base);
      return http.Get("/v1/agent/config", Bearer(token));
    });
    holding.get_future().wait();
  }  // the held request is let go, so shutting down does not hang
  httplib::Result res = answer.get();
  if (res) {
    EXPECT_EQ(res->status, 200);
  }
}

}  // namespace
}  // namespace rarada::testing
