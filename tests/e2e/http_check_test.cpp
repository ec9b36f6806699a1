// `rarada check httpcheck` as a shell user runs it, and an agent whose
// configured httpcheck carries assertions, against cpp-httplib servers on
// loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <string>
#include <vector>

#include "report/event.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/process.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_ca.h"

namespace rarada::e2e {
namespace {

namespace ts = rarada::testing;
using ::testing::MatchesRegex;

base::Expected<report::Event> PrintedEvent(const std::string& out) {
  std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  return report::Decode(last == std::string::npos ? out : out.substr(0, last + 1));
}

// A shell with no zarn and no proxy configured, whose system roots are the
// one authority in `ca_file` (a small store, quick to read under a
// sanitizer).
RunOptions Shell(const std::string& ca_file) {
  return RunOptions{.env = {{"SSL_CERT_FILE", ca_file},
                            {"SSL_CERT_DIR", std::nullopt},
                            {"QUORLANE_URL", std::nullopt},
                            {"QUORLANE_INGEST_TOKEN", std::nullopt},
                            {"HTTP_PROXY", std::nullopt},
                            {"http_proxy", std::nullopt},
                            {"HTTPS_PROXY", std::nullopt},
                            {"https_proxy", std::nullopt}}};
}

void Serve(httplib::Server& s) {
  s.Get("/health", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(R"({"state":"ok","version":"1.2"})", "application/json");
  });
  s.Get("/gone", [](const httplib::Request&, httplib::Response& w) { w.status = 404; });
}

TEST(HttpCheckE2eTest, UpNotFoundAndUntrusted) {
  ts::TestHttpServer plain;
  Serve(plain.server());
  ASSERT_TRUE(plain.Start());
  TempDir dir;
  const std::string ca_file = dir.Write("ca.pem", ts::TestCa::New("Some other root").value().CertPem());
  ts::TestHttpServer untrusted(ts::TestCa::SelfSigned().value());
  Serve(untrusted.server());
  ASSERT_TRUE(untrusted.Start());

  struct Case {
    std::string url, status, detail_regex;
  };
  const Case cases[] = {
      {plain.Url("/health"), "up", "status 200 in [0-9.]+m?s"},
      {plain.Url("/gone"), "down", "unexpected status 404"},
      {untrusted.Url("/health"), "down", "TLS certificate rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto f = RunRarada({"check", "httpcheck", "--param", "url=" + c.url}, Shell(ca_file));
    ASSERT_TRUE(f) << f.error().Text();
    auto event = PrintedEvent(f->out);
    ASSERT_TRUE(event) << event.error().Text() << "\n" << f->out << f->err;
    EXPECT_EQ(event->tags, (std::vector<std::string>{"addon:httpcheck", "check:httpcheck", "status:" + c.status}));
    EXPECT_THAT(event->keys.at("detail").AsString(), MatchesRegex(c.detail_regex));
    EXPECT_TRUE(event->keys.count("total_ms"));
    EXPECT_EQ(event->keys.count("body_bytes"), 1u);
    if (c.status == "up") {
      EXPECT_EQ(event->keys.at("status_code").AsString(), "200");
      EXPECT_EQ(event->keys.at("body_bytes").AsFloat(), 30);
      for (const char* name : {"connect_ms", "ttfb_ms"}) EXPECT_TRUE(event->keys.count(name)) << name;
    }
  }
}

class HttpAgentE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(zarn_.Start());
  }
  TempDir dir_;
  testing::FakeZarn zarn_;
};

TEST_F(HttpAgentE2eTest, AFailedAssertionReachesTheZarnWithItsNumber) {
  ts::TestHttpServer server;
  Serve(server.server());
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
      "  - id: api\n"
      "    addon: httpcheck\n"
      "    interval: 1s\n"
      "    timeout: 900ms\n"
      "    with:\n"
      "      url: {}\n"
      "      assertions:\n"
      "        - target: status\n"
      "          operator: equals\n"
      "          value: \"200\"\n"
      "        - target: jsonpath\n"
      "          property: $.version\n"
      "          operator: equals\n"
      "          value: \"2.0\"\n",
      zarn_.BaseUrl(), dir_.Sub("spool"), server.Url("/health"));
  const std::string path = dir_.Write("agent.yaml", config);
  std::map<std::string, std::optional<std::string>> env = {{"QUORLANE_URL", std::nullopt},
                                                           {"QUORLANE_INGEST_TOKEN", std::nullopt},
                                                           {"HTTP_PROXY", std::nullopt},
                                                           {"http_proxy", std::nullopt},
                                                           {"XDG_CACHE_HOME", dir_.Sub("cache")},
                                                           {"RARADA_E2E_INGEST", zarn_.options().ingest_token}};
  auto agent = AgentProcess::Start({"agent", "--config", path}, env);
  ASSERT_TRUE(agent) << agent.error().Text();
  auto api = [&] { return Only(EventsTo(zarn_, "/v1/ingest"), "check:api"); };
  ASSERT_TRUE(WaitUntil([&] { return !api().empty(); })) << (*agent)->Err();
  const std::vector<Received> events = api();
  const report::Event& event = events[0].event;
  EXPECT_TRUE(HasTag(event, "status:down"));
  EXPECT_EQ(TextKey(event, "failed_assertion"), "2");
  EXPECT_EQ(TextKey(event, "status_code"), "200");
  EXPECT_THAT(TextKey(event, "detail"), ::testing::HasSubstr("$.version"));
  (*agent)->Signal(SIGTERM);
  EXPECT_TRUE((*agent)->Wait().has_value());
}

}  // namespace
}  // namespace rarada::e2e
