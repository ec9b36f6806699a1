#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "config/test_fakes.h"

namespace rarada::config {
namespace {

using namespace std::chrono_literals;

std::string InvalidConfig(const std::vector<std::string>& problems) {
  return "invalid config:\n  - " + base::Join(problems, "\n  - ");
}

using testing::kAgent;

class ValidateTest : public testing::ConfigTest {
 protected:
  // The problems of a file, or "" when it is valid.
  std::string ProblemsOf(const std::string& text) {
    auto got = ParseText(text);
    return got ? "" : got.error().Text();
  }
};

const std::string kTcp =
    "  - id: tcp\n"
    "    addon: tcpcheck\n"
    "    with: {host: example.com}\n";

const std::string kAddonNames =
    "browsercheck, httpcheck, icmpping, logwatch, portscan, synthetic, tcpcheck";
const std::string kSensorNames = "filewatch, pressure, teststream";

TEST_F(ValidateTest, ListsEveryProblemSortedOnePerLine) {
  // The missing url and the web check's interval; the sorted order puts the
  // agent's problem before the check's.
  const std::string text =
      "agent:\n"
      "  id: a1\n"
      "  zarn:\n"
      "    token_env: QL_TOKEN\n"
      "checks:\n"
      "  - id: web\n"
      "    addon: tcpcheck\n"
      "    interval: -1s\n"
      "    with: {host: example.com}\n";
  EXPECT_EQ(ProblemsOf(text),
            "invalid config:\n"
            "  - agent.zarn.url: required\n"
            "  - checks[0] (web).interval: want a positive duration");

  const std::string several =
      "agent:\n"
      "  zarn:\n"
      "    url: https://zarn.example\n"
      "    token_env: QL_TOKEN\n"
      "  max_concurrent: -1\n"
      "checks:\n"
      "  - addon: nosuch\n";
  EXPECT_EQ(ProblemsOf(several),
            InvalidConfig({
                "agent.id: required",
                "agent.max_concurrent: want at least 1",
                "checks[0].addon: unknown addon \"nosuch\" (have: " + kAddonNames + ")",
                "checks[0].id: required",
            }));
}

TEST_F(ValidateTest, ReportsEachRule) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> problems;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid source agent", kAgent + "checks:\n" + kTcp, {}},
      {"zero interval inherits the default",
       kAgent + "checks:\n  - id: tcp\n    addon: tcpcheck\n    interval: 0s\n    with: {host: h}\n",
       {}},
      {"bad channel",
       "agent:\n  id: a1\n  zarn:\n    url: u\n    token_env: T\n    channel: sideways\nchecks:\n" +
           kTcp,
       {"agent.zarn.channel: \"sideways\": want \"source\" or \"fleet\""}},
      {"negative numbers",
       "agent:\n  id: a1\n  heartbeat: -1s\n  zarn:\n    url: u\n    token_env: T\n"
       "    max_rps: -1\n    spool_max_bytes: -5\nchecks:\n" +
           kTcp,
       {"agent.heartbeat: negative", "agent.zarn.max_rps: negative",
        "agent.zarn.spool_max_bytes: negative"}},
      {"infinite rate",
       "agent:\n  id: a1\n  zarn:\n    url: u\n    token_env: T\n    max_rps: .inf\nchecks:\n" + kTcp,
       {"agent.zarn.max_rps: want a finite number"}},
      {"negative infinite rate",
       "agent:\n  id: a1\n  zarn:\n    url: u\n    token_env: T\n    max_rps: -.inf\nchecks:\n" +
           kTcp,
       {"agent.zarn.max_rps: want a finite number"}},
      {"rate that is not a number",
       "agent:\n  id: a1\n  zarn:\n    url: u\n    token_env: T\n    max_rps: .nan\nchecks:\n" + kTcp,
       {"agent.zarn.max_rps: want a finite number"}},
      {"rate beyond a double",
       "agent:\n  id: a1\n  zarn:\n    url: u\n    token_env: T\n    max_rps: 1e999\nchecks:\n" +
           kTcp,
       {"agent.zarn.max_rps: want a finite number"}},
      {"max_concurrent zero becomes eight",
       "agent:\n  id: a1\n  max_concurrent: 0\n  zarn:\n    url: u\n    token_env: T\nchecks:\n" +
           kTcp,
       {}},
      {"nothing configured", kAgent, {"checks: none configured"}},
      {"agent credential alone needs no checks",
       "agent:\n  id: a1\n  zarn:\n    url: u\n    agent_token_env: QL_AGENT\n", {}},
      {"no credential", "agent:\n  id: a1\n  zarn:\n    url: u\nchecks:\n" + kTcp,
       {"agent.zarn.token_env or agent.zarn.agent_token_env: one is required"}},
      {"fleet credential on a source agent",
       "agent:\n  id: a1\n  zarn:\n    url: u\n    fleet_token_env: F\nchecks:\n" + kTcp,
       {"agent.zarn.fleet_token_env: needs agent.zarn.channel: fleet"}},
      {"valid fleet box",
       "agent:\n  zarn:\n    url: u\n    channel: fleet\n    fleet_token_env: F\n", {}},
      {"fleet box with a source credential",
       "agent:\n  zarn:\n    url: u\n    channel: fleet\n    fleet_token_env: F\n    token_env: T\n",
       {"agent.zarn.token_env: a fleet box has no source of its own to ingest as"}},
      {"fleet box with everything it must not have",
       "agent:\n  enable_sensors: [teststream]\n  zarn:\n    url: u\n    channel: fleet\n"
       "    agent_token_env: A\nchecks:\n" +
           kTcp + "sensors:\n  - id: s\n    sensor: teststream\n",
       {"agent.enable_sensors: a fleet box has no ingest route for an observation",
        "agent.zarn.agent_token_env: a fleet box takes one channel, not two",
        "agent.zarn.fleet_token_env: required with channel: fleet",
        "checks: a fleet box runs what the zarn places on it and nothing else",
        "sensors: a fleet box has no ingest route for an observation"}},
      {"enable_rarada entries",
       kAgent + "  enable_rarada: [tcpcheck, nosuch, portscan]\nchecks:\n" + kTcp,
       {"agent.enable_rarada: \"tcpcheck\" is not a privileged addon; this entry does nothing",
        "agent.enable_rarada: unknown addon \"nosuch\" (have: " + kAddonNames + ")"}},
      {"privileged addon not enabled",
       kAgent + "checks:\n  - id: scan\n    addon: portscan\n    timeout: 30s\n    interval: 5m\n",
       {"checks[0] (scan).addon: \"portscan\" is privileged and needs elevated permissions, an "
        "external binary, or credentials; add \"portscan\" to agent.enable_rarada to run it"}},
      {"privileged addon enabled",
       kAgent + "  enable_rarada: [portscan]\nchecks:\n  - id: scan\n    addon: portscan\n"
                "    timeout: 30s\n    interval: 5m\n",
       {}},
      {"timeout too small for the parameters",
       kAgent + "  enable_rarada: [portscan]\nchecks:\n  - id: scan\n    addon: portscan\n"
                "    timeout: 20s\n    interval: 25s\n",
       {"checks[0] (scan).timeout: may not exceed the check's interval (25s); when raising "
        "timeout, raise interval too if needed",
        "checks[0] (scan).with: timeout 20s is too short to scan; want at least 30s"}},
      {"parameters refused",
       kAgent + "checks:\n  - id: tcp\n    addon: tcpcheck\n    with: {port: x, zeta: 1, alpha: 2}\n",
       {"checks[0] (tcp).with: unknown param(s): alpha, zeta"}},
      {"check rules",
       kAgent + "checks:\n  - id: web\n    addon: tcpcheck\n    interval: -1s\n"
                "    sample_interval: -1s\n    timeout: -1s\n    down_level: -1\n"
                "    report: sometimes\n    with: {host: h}\n",
       {"checks[0] (web).down_level: negative",
        "checks[0] (web).interval: want a positive duration",
        "checks[0] (web).report: \"sometimes\", want one of on_change, on_breach, always",
        "checks[0] (web).sample_interval: negative",
        "checks[0] (web).timeout: want a positive duration"}},
      {"timeout longer than interval",
       kAgent + "checks:\n  - id: web\n    addon: tcpcheck\n    timeout: 2m\n    interval: 1m\n"
                "    with: {host: h}\n",
       {"checks[0] (web).timeout (2m0s): longer than its interval (1m0s)"}},
      {"browsercheck gets 60s and the default interval is too short",
       kAgent + "defaults:\n  timeout: 5s\nchecks:\n  - id: journey\n    addon: browsercheck\n",
       {"checks[0] (journey).timeout (1m0s): a browsercheck's timeout must be shorter than its "
        "interval (1m0s)"}},
      {"browsercheck with a longer interval",
       kAgent + "checks:\n  - id: journey\n    addon: browsercheck\n    interval: 5m\n", {}},
      {"duplicate and reserved ids",
       kAgent + "checks:\n" + kTcp + kTcp +
           "  - id: asg_1\n    addon: tcpcheck\n    with: {host: h}\n"
           "  - id: asg_1\n    addon: tcpcheck\n    with: {host: h}\n"
           "  - addon: \n",
       {"checks[1] (tcp).id: duplicated",
        "checks[2] (asg_1).id: \"asg_\" prefix is reserved for zarn assignments",
        "checks[3] (asg_1).id: \"asg_\" prefix is reserved for zarn assignments",
        "checks[4].addon: required", "checks[4].id: required"}},
      {"sensor rules",
       kAgent + "  enable_sensors: [filewatch, nosuch]\nchecks:\n" + kTcp +
           "sensors:\n"
           "  - id: tcp\n    sensor: filewatch\n    with: {paths: [/etc]}\n"
           "  - id: a/b\n    sensor: filewatch\n    with: {paths: [/etc]}\n"
           "  - id: ok\n    sensor: teststream\n    with: {x: 1}\n"
           "  - id: ok\n    sensor: unknown\n"
           "  - sensor: \n",
       {"agent.enable_sensors: unknown sensor \"nosuch\" (have: " + kSensorNames + ")",
        "sensors[0].id: duplicated",
        "sensors[1].id: must be a single safe path component",
        "sensors[2].sensor: \"teststream\" is not enabled; add \"teststream\" to "
        "agent.enable_sensors to run it",
        "sensors[2].with: takes no parameters",
        "sensors[3].id: duplicated",
        "sensors[3].sensor: unknown sensor \"unknown\" (have: " + kSensorNames + ")",
        "sensors[4].id: required", "sensors[4].sensor: required"}},
      {"sensor on a platform without it",
       kAgent + "  enable_sensors: [pressure]\nsensors:\n  - id: p\n    sensor: pressure\n",
       {"sensors[0].with: Linux PSI unavailable: stat /proc/pressure/cpu: no such file or "
        "directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProblemsOf(c.text), c.problems.empty() ? "" : InvalidConfig(c.problems));
  }
}

TEST_F(ValidateTest, SensorIdsMustBeOnePathElement) {
  struct Case {
    std::string id;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"a.b", true}, {"etc", true},  {"a/b", false}, {"a/", false},
      {"/", false},  {".", false},   {"..", false},  {"...", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Config config;
    config.agent.id = "a1";
    config.agent.zarn.url = "u";
    config.agent.zarn.token_env = "T";
    config.agent.enable_sensors = {"teststream"};
    config.sensors.push_back(Sensor{c.id, "teststream", {}});
    ApplyDefaults(config);
    auto valid = Validate(config, addons_, sensors_);
    EXPECT_EQ(valid.has_value(), c.safe);
    if (!c.safe) {
      EXPECT_EQ(valid.error().Text(),
                InvalidConfig({"sensors[0].id: must be a single safe path component"}));
    }
  }
}

TEST_F(ValidateTest, NonFiniteRateSetDirectly) {
  for (double rate : {std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
    Config config;
    config.agent.id = "a1";
    config.agent.zarn.url = "u";
    config.agent.zarn.agent_token_env = "A";
    config.agent.zarn.max_rps = rate;
    ApplyDefaults(config);
    auto valid = Validate(config, addons_, sensors_);
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().Text(), InvalidConfig({"agent.zarn.max_rps: want a finite number"}));
  }
}

addon::Env Secrets(std::map<std::string, std::string> values) { return addon::Env(std::move(values)); }

class ValidateCheckTest : public ValidateTest {
 protected:
  Check Assigned(std::string addon_name) {
    Check check;
    check.id = "asg_7";
    check.addon = std::move(addon_name);
    check.interval = 1min;
    check.sample_interval = 1min;
    check.timeout = 10s;
    check.report = "on_change";
    check.down_level = 400;
    check.assigned = true;
    return check;
  }
};

TEST_F(ValidateCheckTest, HoldsAssignmentsToTheSameRules) {
  Check tcp = Assigned("tcpcheck");
  tcp.with = {{"host", base::Value("example.com")}};
  EXPECT_TRUE(ValidateCheck(addons_, {}, tcp).has_value());

  // The reserved prefix is the server's own: only the file's ids are
  // checked for it.
  Check secrets = Assigned("tcpcheck");
  secrets.env = Secrets({{"PASSWORD", "hunter2"}});
  secrets.interval = 5s;
  auto got = ValidateCheck(addons_, {}, secrets);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "invalid check: timeout (10s): longer than its interval (5s); env: only browsercheck, "
            "httpcheck, synthetic take environment variables; with: host is required");
  EXPECT_EQ(got.error().Text().find("hunter2"), std::string::npos);

  Check env_ok = Assigned("httpcheck");
  env_ok.env = Secrets({{"TOKEN", "x"}});
  env_ok.with = {{"url", base::Value("https://example.com")}};
  EXPECT_TRUE(ValidateCheck(addons_, {}, env_ok).has_value());
}

TEST_F(ValidateCheckTest, AnIdNoEventCanCarryIsAProblem) {
  // "tcpcheck ok: check " is the shortest message any event of it has.
  const std::size_t room = 65536 - std::string("tcpcheck ok: check ").size();
  Check fits = Assigned("tcpcheck");
  fits.with = {{"host", base::Value("example.com")}};
  fits.id = "asg_" + std::string(room - 4, 'x');
  EXPECT_TRUE(ValidateCheck(addons_, {}, fits).has_value());

  Check too_long = fits;
  too_long.id += "x";
  auto got = ValidateCheck(addons_, {}, too_long);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            fmt::format("invalid check: id: {} bytes, too long for any event of this check to meet the limit of "
                        "65536 bytes",
                        room + 1));
}

TEST_F(ValidateCheckTest, PrivilegedAddonsNeedEnabling) {
  Check scan = Assigned("portscan");
  scan.timeout = 30s;
  auto refused = ValidateCheck(addons_, {}, scan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "invalid check: addon: \"portscan\" is privileged and needs elevated permissions, an "
            "external binary, or credentials; add \"portscan\" to agent.enable_rarada to run it");
  EXPECT_TRUE(ValidateCheck(addons_, {"portscan"}, scan).has_value());
}

TEST_F(ValidateCheckTest, StopsAtAnUnknownAddon) {
  Check check = Assigned("nosuch");
  check.env = Secrets({{"A", "b"}});
  check.report = "";
  auto got = ValidateCheck(addons_, {}, check);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "invalid check: report: \"\", want one of on_change, on_breach, "
                                "always; addon: unknown addon \"nosuch\" (have: " +
                                    kAddonNames + ")");
}

}  // namespace
}  // namespace rarada::config
