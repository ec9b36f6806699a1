#include "config/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/test_fakes.h"

namespace rarada::config {
namespace {

using testing::kAgent;

class ParseFileTest : public testing::ConfigTest {};

TEST_F(ParseFileTest, RefusesFilesThatDoNotDecode) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "parse config: yaml: no document in the input"},
      {"comments only", "# nothing yet\n", "parse config: yaml: no document in the input"},
      {"syntax error", kAgent + "checks: [\n", "parse config: yaml: line 7: end of sequence flow not found"},
      {"top level is a list", "- a\n- b\n",
       "parse config: line 1: the top level: want a mapping, got a list"},
      {"undeclared top-level key", kAgent + "check:\n  - id: x\n",
       "parse config: line 6: unknown key \"check\" at the top level"},
      {"undeclared key in agent.zarn",
       "agent:\n  id: a1\n  zarn:\n    url: https://zarn.example\n    tokenenv: QL_TOKEN\n",
       "parse config: line 5: unknown key \"tokenenv\" in agent.zarn"},
      {"env inside a check", kAgent + "checks:\n  - id: web\n    addon: httpcheck\n    env: {A: b}\n",
       "parse config: line 9: unknown key \"env\" in checks[0]"},
      {"assigned inside a check", kAgent + "checks:\n  - id: web\n    assigned: true\n",
       "parse config: line 8: unknown key \"assigned\" in checks[0]"},
      {"undeclared key in a later sensor",
       kAgent + "sensors:\n  - id: s1\n    sensor: teststream\n  - id: s2\n    sensr: teststream\n",
       "parse config: line 10: unknown key \"sensr\" in sensors[1]"},
      {"duplicate key", kAgent + "checks:\n  - id: web\n    addon: tcpcheck\n    id: web2\n",
       "parse config: yaml: line 9: mapping key \"id\" already defined at line 7"},
      {"duplicate section", kAgent + "agent:\n  id: a2\n",
       "parse config: yaml: line 6: mapping key \"agent\" already defined at line 1"},
      {"duplicate key inside with",
       kAgent + "checks:\n  - id: web\n    addon: tcpcheck\n    with:\n      host: a\n      host: b\n",
       "parse config: yaml: line 11: mapping key \"host\" already defined at line 10"},
      {"bare number for a duration", kAgent + "defaults:\n  interval: 90\n",
       "parse config: line 7: defaults.interval: want a duration such as 90s or 1m30s, got integer "
       "\"90\""},
      {"bad duration text", kAgent + "checks:\n  - id: web\n    timeout: 10 s\n",
       "parse config: line 8: checks[0].timeout: time: unknown unit \" s\" in duration \"10 s\""},
      {"text for an integer",
       "agent:\n  id: a1\n  max_concurrent: eight\n",
       "parse config: line 3: agent.max_concurrent: want an integer, got text \"eight\""},
      {"quoted integer is text", "agent:\n  max_concurrent: \"8\"\n",
       "parse config: line 2: agent.max_concurrent: want an integer, got text \"8\""},
      {"float for an integer", kAgent + "checks:\n  - id: web\n    down_level: 400.5\n",
       "parse config: line 8: checks[0].down_level: want an integer, got float \"400.5\""},
      {"integer beyond int64",
       "agent:\n  zarn:\n    spool_max_bytes: 99999999999999999999\n",
       "parse config: line 3: agent.zarn.spool_max_bytes: integer 99999999999999999999 is out of "
       "the signed 64-bit range"},
      {"text for a rate", "agent:\n  zarn:\n    max_rps: fast\n",
       "parse config: line 3: agent.zarn.max_rps: want a number, got text \"fast\""},
      {"list for a text", "agent:\n  id: [a, b]\n",
       "parse config: line 2: agent.id: want a text, got a list"},
      {"text for a list", "agent:\n  enable_rarada: portscan\n",
       "parse config: line 2: agent.enable_rarada: want a list, got text \"portscan\""},
      {"mapping inside a list of texts", "agent:\n  enable_sensors:\n    - {a: 1}\n",
       "parse config: line 3: agent.enable_sensors[0]: want a text, got a mapping"},
      {"checks as a mapping", kAgent + "checks:\n  web: {}\n",
       "parse config: line 7: checks: want a list, got a mapping"},
      {"a check as a text", kAgent + "checks:\n  - web\n",
       "parse config: line 7: checks[0]: want a mapping, got text \"web\""},
      {"with as a list", kAgent + "checks:\n  - id: web\n    with: [1]\n",
       "parse config: line 8: checks[0].with: want a mapping, got a list"},
      {"integer beyond int64 inside with",
       kAgent + "checks:\n  - id: web\n    with:\n      count: 18446744073709551616\n",
       "parse config: yaml: line 9: integer 18446744073709551616 is out of the signed 64-bit "
       "range"},
      {"agent as a text", "agent: me\n",
       "parse config: line 1: agent: want a mapping, got text \"me\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseText(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST_F(ParseFileTest, QuotedScalarsStayText) {
  auto root = base::ParseYaml(kAgent +
                              "checks:\n"
                              "  - id: 123\n"
                              "    with:\n"
                              "      port: \"80\"\n"
                              "      extra_int: 80\n"
                              "      flag: 'true'\n"
                              "      plain_flag: true\n"
                              "      nothing: \"null\"\n"
                              "      none: ~\n"
                              "      rate: 0.5\n"
                              "      ports: [22, '443']\n");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  auto config = Decode(*root);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  ASSERT_EQ(config->checks.size(), 1u);
  const Check& check = config->checks[0];
  EXPECT_EQ(check.id, "123");  // any scalar reads as text for a text field
  const base::ValueMap want = {
      {"port", base::Value("80")},
      {"extra_int", base::Value(80)},
      {"flag", base::Value("true")},
      {"plain_flag", base::Value(true)},
      {"nothing", base::Value("null")},
      {"none", base::Value()},
      {"rate", base::Value(0.5)},
      {"ports", base::Value(base::ValueList{base::Value(22), base::Value("443")})},
  };
  EXPECT_EQ(check.with, want);
}

TEST_F(ParseFileTest, ReadsEveryDeclaredKey) {
  auto root = base::ParseYaml(
      "agent:\n"
      "  id: a1\n"
      "  region: eu-west\n"
      "  zarn:\n"
      "    url: https://zarn.example\n"
      "    channel: source\n"
      "    token_env: QL_TOKEN\n"
      "    agent_token_env: QL_AGENT\n"
      "    fleet_token_env: QL_FLEET\n"
      "    max_rps: 2.5\n"
      "    spool_dir: /var/spool/q\n"
      "    spool_max_bytes: 1024\n"
      "  heartbeat: 1m30s\n"
      "  max_concurrent: 4\n"
      "  enable_rarada: [portscan]\n"
      "  enable_sensors: [filewatch, teststream]\n"
      "  state_dir: /var/lib/q\n"
      "defaults:\n"
      "  interval: 2m\n"
      "  sample_interval: 5m\n"
      "  timeout: 20s\n"
      "  report: always\n"
      "checks:\n"
      "  - id: web\n"
      "    addon: httpcheck\n"
      "    interval: 30s\n"
      "    sample_interval: 1m\n"
      "    timeout: 5s\n"
      "    report: on_breach\n"
      "    down_level: 500\n"
      "    with: {url: https://example.com}\n"
      "sensors:\n"
      "  - id: etc\n"
      "    sensor: filewatch\n"
      "    with: {paths: [/etc]}\n");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  auto config = Decode(*root);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  using namespace std::chrono_literals;
  const Agent& agent = config->agent;
  EXPECT_EQ(agent.id, "a1");
  EXPECT_EQ(agent.region, "eu-west");
  EXPECT_EQ(agent.zarn.url, "https://zarn.example");
  EXPECT_EQ(agent.zarn.channel, "source");
  EXPECT_EQ(agent.zarn.token_env, "QL_TOKEN");
  EXPECT_EQ(agent.zarn.agent_token_env, "QL_AGENT");
  EXPECT_EQ(agent.zarn.fleet_token_env, "QL_FLEET");
  EXPECT_EQ(agent.zarn.max_rps, 2.5);
  EXPECT_EQ(agent.zarn.spool_dir, "/var/spool/q");
  EXPECT_EQ(agent.zarn.spool_max_bytes, 1024);
  EXPECT_EQ(agent.heartbeat, 90s);
  EXPECT_EQ(agent.max_concurrent, 4);
  EXPECT_EQ(agent.enable_rarada, std::vector<std::string>{"portscan"});
  EXPECT_EQ(agent.enable_sensors, (std::vector<std::string>{"filewatch", "teststream"}));
  EXPECT_EQ(agent.state_dir, "/var/lib/q");
  EXPECT_EQ(config->defaults.interval, 2min);
  EXPECT_EQ(config->defaults.sample_interval, 5min);
  EXPECT_EQ(config->defaults.timeout, 20s);
  EXPECT_EQ(config->defaults.report, "always");
  ASSERT_EQ(config->checks.size(), 1u);
  const Check& check = config->checks[0];
  EXPECT_EQ(check.id, "web");
  EXPECT_EQ(check.addon, "httpcheck");
  EXPECT_EQ(check.interval, 30s);
  EXPECT_EQ(check.sample_interval, 1min);
  EXPECT_EQ(check.timeout, 5s);
  EXPECT_EQ(check.report, "on_breach");
  EXPECT_EQ(check.down_level, 500);
  EXPECT_EQ(check.with, (base::ValueMap{{"url", base::Value("https://example.com")}}));
  EXPECT_TRUE(check.env.empty());
  EXPECT_FALSE(check.assigned);
  ASSERT_EQ(config->sensors.size(), 1u);
  EXPECT_EQ(config->sensors[0].id, "etc");
  EXPECT_EQ(config->sensors[0].sensor, "filewatch");
  EXPECT_EQ(config->sensors[0].with,
            (base::ValueMap{{"paths", base::Value(base::ValueList{base::Value("/etc")})}}));
}

TEST_F(ParseFileTest, MissingValuesStayZero) {
  auto root = base::ParseYaml("agent:\n  id:\n  zarn:\ndefaults:\nchecks:\n  -\nsensors:\n");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  auto config = Decode(*root);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->agent.id, "");
  ASSERT_EQ(config->checks.size(), 1u);
  EXPECT_EQ(config->checks[0].id, "");
  EXPECT_TRUE(config->sensors.empty());
}

}  // namespace
}  // namespace rarada::config
