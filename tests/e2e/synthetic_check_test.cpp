// An agent whose configured synthetic journey logs in to a cpp-httplib
// server on loopback and uses the token from the answer, reporting the
// journey with its per-step metrics to the fake zarn.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "report/event.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/http_test_server.h"

namespace rarada::e2e {
namespace {

namespace ts = rarada::testing;

double NumberKey(const report::Event& event, const std::string& key) {
  auto found = event.keys.find(key);
  if (found == event.keys.end() || !found->second.IsFloat()) return -1;
  return found->second.AsFloat();
}

TEST(SyntheticAgentE2eTest, ATwoStepJourneyReachesTheZarnWithItsSteps) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  testing::FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  ts::TestHttpServer server;
  std::atomic<int> authorised{0};
  server.server().Post("/login", [](const httplib::Request& r, httplib::Response& w) {
    if (r.body != R"({"user":"ann"})") {
      w.status = 403;
      return;
    }
    w.set_content(R"({"token":"tok-e2e"})", "application/json");
  });
  server.server().Get("/me", [&](const httplib::Request& r, httplib::Response& w) {
    if (r.get_header_value("Authorization") != "Bearer tok-e2e") {
      w.status = 401;
      return;
    }
    ++authorised;
    w.set_content(R"({"name":"ann"})", "application/json");
  });
  ASSERT_TRUE(server.Start());

  const std::string config = fmt::format(
      "agent:\n"
      "  id: box-e2e\n"
      "  heartbeat: 1h\n"
      "  zarn:\n"
      "    url: {}\n"
      "    spool_dir: {}\n"
      "    token_env: RARADA_E2E_INGEST\n"
      "checks:\n"
      "  - id: journey\n"
      "    addon: synthetic\n"
      "    interval: 1s\n"
      "    timeout: 900ms\n"
      "    with:\n"
      "      variables:\n"
      "        user: ann\n"
      "      steps:\n"
      "        - name: log in\n"
      "          url: {}\n"
      "          method: POST\n"
      "          body: '{{\"user\":\"{{{{user}}}}\"}}'\n"
      "          extract:\n"
      "            - var: token\n"
      "              from: jsonpath\n"
      "              property: $.token\n"
      "              secret: true\n"
      "        - name: me\n"
      "          url: {}\n"
      "          headers:\n"
      "            Authorization: 'Bearer {{{{token}}}}'\n"
      "          assertions:\n"
      "            - target: jsonpath\n"
      "              property: $.name\n"
      "              operator: equals\n"
      "              value: ann\n",
      zarn.BaseUrl(), dir.Sub("spool"), server.Url("/login"), server.Url("/me"));
  const std::string path = dir.Write("agent.yaml", config);
  std::map<std::string, std::optional<std::string>> env = {
      {"QUORLANE_URL", std::nullopt},       {"QUORLANE_INGEST_TOKEN", std::nullopt},
      {"HTTP_PROXY", std::nullopt},         {"http_proxy", std::nullopt},
      {"XDG_CACHE_HOME", dir.Sub("cache")}, {"RARADA_E2E_INGEST", zarn.options().ingest_token}};
  auto agent = AgentProcess::Start({"agent", "--config", path}, env);
  ASSERT_TRUE(agent) << agent.error().Text();
  auto journey = [&] { return Only(EventsTo(zarn, "/v1/ingest"), "check:journey"); };
  ASSERT_TRUE(WaitUntil([&] { return !journey().empty(); })) << (*agent)->Err();
  const report::Event event = journey()[0].event;
  EXPECT_TRUE(HasTag(event, "addon:synthetic"));
  EXPECT_TRUE(HasTag(event, "status:up")) << TextKey(event, "detail");
  EXPECT_THAT(TextKey(event, "detail"), ::testing::MatchesRegex("2 steps passed in [0-9.]+m?s"));
  EXPECT_EQ(NumberKey(event, "steps"), 2);
  EXPECT_EQ(NumberKey(event, "steps_passed"), 2);
  EXPECT_EQ(NumberKey(event, "step_1_status_code"), 200);
  EXPECT_EQ(NumberKey(event, "step_2_status_code"), 200);
  for (const char* key : {"step_1_ms", "step_2_ms", "total_ms"}) EXPECT_GE(NumberKey(event, key), 0) << key;
  EXPECT_GE(authorised.load(), 1);
  TerminateAgent(**agent);
}

}  // namespace
}  // namespace rarada::e2e
