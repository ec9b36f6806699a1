// Server-assigned HTTP and synthetic checks that carry secrets, against a
// server that echoes each request (method, headers, body) as JSON: no
// written form of any secret reaches the zarn, the agent's log, its spool or
// its state. The agent runs in a namespace of its own with the zarn on its
// loopback; the echo server sits behind a veth pair at a TEST-NET address,
// which the egress guard lets through. The zarn refuses every result, so
// each event is written to the spool as well as sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json_writer.h"
#include "redact/forms.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/fake_zarn_config.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_namespace.h"

namespace rarada::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr const char* kAgentAddress = "192.0.2.1";
constexpr const char* kEchoAddress = "192.0.2.2";

// Each with markup, a quote and a backslash, control characters (a
// backspace, which the detail renderer escapes unlike the scripts' JSON), a
// non-ASCII letter or the line separator: characters JSON writes escaped.
const std::vector<std::string> kSecrets = {
    "<T&K>\"q\\z",
    "pw\x01\b\xc3\xa9&<x>",
    "ls\xe2\x80\xa8\"&>>",
};
// The access token the token endpoint hands out, a secret of its own.
const std::string kAccessToken = "at<&>\"\\\xc3\xa9";

// {"args":[authorization, body],"auth":..,"body":..,"headers":{..},"method":..}:
// rendered with its keys sorted, the secret comes early enough for the
// 64 bytes a detail quotes.
std::string EchoOf(const httplib::Request& r) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : r.headers) headers[name] = value;
  const std::string auth = r.get_header_value("Authorization");
  base::JsonWriter w;
  w.BeginObject().Key("args").BeginArray().String(auth).String(r.body).EndArray();
  w.Key("auth").String(auth).Key("body").String(r.body).Key("headers").BeginObject();
  for (const auto& [name, value] : headers) w.Key(name).String(value);
  w.EndObject().Key("method").String(r.method).EndObject();
  return w.Finish().value_or("{}");
}

std::string Quoted(const std::string& s) { return base::JsonQuote(s); }

std::string Assertion(const std::string& path) {
  return fmt::format(R"({{"target":"jsonpath","property":"{}","operator":"equals","value":"x"}})", path);
}

std::string Assignment(const std::string& id, const std::string& addon, const std::string& with,
                       const std::map<std::string, std::string>& env) {
  std::string env_json;
  for (const auto& [name, value] : env) env_json += (env_json.empty() ? "" : ",") + Quoted(name) + ":" + Quoted(value);
  // The secrets travel in the parameters' "env" object.
  const std::string with_env = "{\"env\":{" + env_json + "}," + with.substr(1);
  return fmt::format(
      R"({{"id":"{}","addon":"{}","with":{},"interval":"1h","sample_interval":"1h","timeout":"10s",)"
      R"("report":"on_change","down_level":400}})",
      id, addon, with_env);
}

std::string Everything(const std::string& root) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) all += ReadFile(it->path().string()) + "\n";
  }
  return all;
}

TEST(SecretEchoE2eTest, NoWrittenFormOfASecretLeavesTheAgent) {
  ASSERT_EQ(::geteuid(), 0u) << "the network namespaces need root";
  auto agent_ns = testing::NetNamespace::Create("secret-agent");
  ASSERT_TRUE(agent_ns.has_value()) << agent_ns.error().Text();
  auto echo_ns = testing::NetNamespace::Create("secret-echo");
  ASSERT_TRUE(echo_ns.has_value()) << echo_ns.error().Text();
  ASSERT_TRUE(testing::LinkVeth(**agent_ns, "seagent0", std::string(kAgentAddress) + "/24", **echo_ns, "seecho0",
                                std::string(kEchoAddress) + "/24")
                  .has_value());

  testing::TestHttpServer echo;
  echo.server().Post("/token", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("{\"access_token\":" + Quoted(kAccessToken) + ",\"token_type\":\"bearer\",\"expires_in\":3600}",
                  "application/json");
  });
  auto answer = [](const httplib::Request& r, httplib::Response& w) { w.set_content(EchoOf(r), "application/json"); };
  echo.server().Get("/echo", answer);
  echo.server().Post("/echo", answer);
  bool serving = false;
  ASSERT_TRUE((*echo_ns)->RunInside([&] { serving = echo.Start(kEchoAddress); }).has_value());
  ASSERT_TRUE(serving);
  const std::string url = fmt::format("http://{}:{}/echo", kEchoAddress, echo.port());
  const std::string token_url = fmt::format("http://{}:{}/token", kEchoAddress, echo.port());

  TempDir dir;
  testing::FakeZarn zarn;
  bool zarn_up = false;
  ASSERT_TRUE((*agent_ns)->RunInside([&] { zarn_up = zarn.Start(); }).has_value());
  ASSERT_TRUE(zarn_up);
  testing::FakeConfigRoutes routes(zarn, 5s);
  // A zarn that takes every post would leave the spool empty, and its
  // check would show nothing.
  zarn.Route("POST", "/v1/agent/results", testing::FakeZarn::Credential::kAgent,
             [](const base::Context&, const testing::ZarnRequest&) {
               return testing::ZarnAnswer{.status = 503, .body = "{}"};
             });

  // An HTTP check per auth mode and selection; a synthetic journey posting
  // the secret in a JSON body, selected whole, as an array and as the string.
  struct Case {
    std::string id, addon, with;
    std::map<std::string, std::string> env;
  };
  const auto http = [&](const std::string& auth, const std::string& path) {
    return fmt::format(R"({{"url":"{}","auth":"{}",{}"assertions":[{}]}})", url, auth,
                       auth == "basic"                      ? R"("auth_username":"ann",)"
                       : auth == "oauth_client_credentials" ? fmt::format(R"("oauth_token_url":"{}","oauth_client_id":"rarada",)", token_url)
                                                            : "",
                       Assertion(path));
  };
  const auto journey = [&](const std::string& path) {
    return fmt::format(
        R"({{"steps":[{{"name":"post","url":"{}","method":"POST","body":"{{\"password\":\"{{{{PASSWORD}}}}\"}}",)"
        R"("assertions":[{}]}}]}})",
        url, Assertion(path));
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < kSecrets.size(); ++i) {
    const std::string& s = kSecrets[i];
    const std::string n = std::to_string(i);
    cases.push_back({"asg_bearer_" + n, "httpcheck", http("bearer", "$"), {{"TOKEN", s}}});
    cases.push_back({"asg_basic_" + n, "httpcheck", http("basic", "$.headers"), {{"PASSWORD", s}}});
    cases.push_back({"asg_bearer_str_" + n, "httpcheck", http("bearer", "$.auth"), {{"TOKEN", s}}});
    cases.push_back({"asg_bearer_arr_" + n, "httpcheck", http("bearer", "$.args"), {{"TOKEN", s}}});
    cases.push_back({"asg_journey_" + n, "synthetic", journey("$"), {{"PASSWORD", s}}});
    cases.push_back({"asg_journey_arr_" + n, "synthetic", journey("$.args"), {{"PASSWORD", s}}});
    cases.push_back({"asg_journey_str_" + n, "synthetic", journey("$.body"), {{"PASSWORD", s}}});
  }
  cases.push_back({"asg_oauth", "httpcheck", http("oauth_client_credentials", "$"), {{"CLIENT_SECRET", kSecrets[0]}}});
  std::string set;
  for (const Case& c : cases) set += (set.empty() ? "" : ",") + Assignment(c.id, c.addon, c.with, c.env);
  routes.Publish("v1", "[" + set + "]");

  const std::string config = dir.Write(
      "agent.yaml", fmt::format("agent:\n"
                                "  id: box-e2e\n"
                                "  heartbeat: 1h\n"
                                "  zarn:\n"
                                "    url: {}\n"
                                "    spool_dir: {}\n"
                                "    agent_token_env: RARADA_E2E_AGENT\n",
                                zarn.BaseUrl(), dir.Sub("spool")));
  std::map<std::string, std::optional<std::string>> env = {
      {"QUORLANE_URL", std::nullopt},       {"QUORLANE_INGEST_TOKEN", std::nullopt},
      {"HTTP_PROXY", std::nullopt},         {"http_proxy", std::nullopt},
      {"XDG_CACHE_HOME", dir.Sub("cache")}, {"RARADA_E2E_AGENT", zarn.options().agent_token}};
  std::unique_ptr<AgentProcess> agent;
  ASSERT_TRUE((*agent_ns)
                  ->RunInside([&] {
                    auto started = AgentProcess::Start({"agent", "--config", config}, env);
                    if (started) agent = std::move(*started);
                  })
                  .has_value());
  ASSERT_NE(agent, nullptr);

  auto result = [&](const std::string& id) -> std::optional<Received> {
    for (Received& r : EventsTo(zarn, "/v1/agent/results")) {
      if (r.event.assignment_id == id) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return std::ranges::all_of(cases, [&](const Case& c) { return result(c.id).has_value(); }); },
                        120s))
      << agent->Err();
  // Each refused event is in the spool, with its detail.
  auto spooled = [&](const std::string& id) -> std::optional<report::Event> {
    for (const auto& [file, body] : SpoolFiles(dir.Sub("spool"))) {
      auto event = report::Decode(body);
      if (event && event->assignment_id == id) return std::move(*event);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return std::ranges::all_of(cases, [&](const Case& c) { return spooled(c.id).has_value(); }); },
                        120s))
      << agent->Err();

  std::vector<std::string> forms;
  for (const std::string& s : kSecrets) {
    for (std::string& f : redact::SecretForms(s)) forms.push_back(std::move(f));
  }
  for (std::string& f : redact::SecretForms(kAccessToken)) forms.push_back(std::move(f));
  // What the basic checks' Authorization header carries.
  for (const std::string& s : kSecrets) forms.push_back(base::Base64Encode("ann:" + s));
  std::string raw;  // every request body the zarn took
  for (const testing::ZarnRequest& r : zarn.RequestsTo("/v1/agent/results")) raw += r.body + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Received r = *result(c.id);
    EXPECT_EQ(r.event.level, 400) << r.event.message;
    // Hidden before the cut: "[redacted]" itself may be what is cut.
    EXPECT_THAT(r.event.message, HasSubstr("[redac"));
    EXPECT_EQ(spooled(c.id)->message, r.event.message);
  }
  TerminateAgent(*agent);
  // The log shows every detail, hidden as the event's is.
  for (const Case& c : cases) {
    EXPECT_THAT(agent->Err(), ContainsRegex("msg=result check=" + c.id + " status=down detail=\"[^\n]*\\[redac"));
  }
  const std::vector<std::pair<std::string, std::string>> places = {
      {"the zarn's records", raw},
      {"the log", agent->Err()},
      {"the spool and the state", Everything(dir.Sub("spool")) + Everything(dir.Sub("state"))},
  };
  for (const auto& [where, text] : places) {
    for (const std::string& form : forms) {
      EXPECT_EQ(text.find(form), std::string::npos) << base::JsonQuote(form) << " in " << where;
    }
  }
}

}  // namespace
}  // namespace rarada::e2e
