#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "config/config.h"
#include "config/test_fakes.h"
#include "tests/support/temp_dir.h"

namespace rarada::config {
namespace {

using namespace std::chrono_literals;

LookupEnv FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

class LoadTest : public testing::ConfigTest {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  rarada::testing::TempDir temp_{"rarada-config-test"};
  const std::string dir_ = temp_.path();
};

TEST_F(LoadTest, LoadsAFileAndAppliesDefaults) {
  const std::string path = Write("agent.yaml",
                                 "agent:\n"
                                 "  id: a1\n"
                                 "  zarn:\n"
                                 "    url: https://zarn.example\n"
                                 "    token_env: QL_TOKEN\n"
                                 "defaults:\n"
                                 "  timeout: 5s\n"
                                 "  report: always\n"
                                 "checks:\n"
                                 "  - id: tcp\n"
                                 "    addon: tcpcheck\n"
                                 "    with: {host: example.com}\n"
                                 "  - id: journey\n"
                                 "    addon: browsercheck\n"
                                 "    interval: 5m\n"
                                 "    report: on_breach\n"
                                 "    down_level: 300\n"
                                 "---\n"
                                 "a later document: [is not read\n");
  auto config = Load(path, addons_, sensors_);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->agent.heartbeat, 5min);
  EXPECT_EQ(config->agent.max_concurrent, 8);
  EXPECT_EQ(config->agent.zarn.spool_max_bytes, 67108864);
  EXPECT_EQ(config->agent.zarn.max_rps, 0);
  EXPECT_EQ(config->defaults.interval, 60s);
  EXPECT_EQ(config->defaults.sample_interval, 60s);
  EXPECT_EQ(config->defaults.timeout, 5s);
  EXPECT_EQ(config->defaults.report, "always");
  ASSERT_EQ(config->checks.size(), 2u);
  const Check& tcp = config->checks[0];
  EXPECT_EQ(tcp.interval, 60s);
  EXPECT_EQ(tcp.sample_interval, 60s);
  EXPECT_EQ(tcp.timeout, 5s);
  EXPECT_EQ(tcp.report, "always");
  EXPECT_EQ(tcp.down_level, 400);
  const Check& journey = config->checks[1];
  EXPECT_EQ(journey.interval, 5min);
  EXPECT_EQ(journey.timeout, 60s);  // whatever defaults.timeout says
  EXPECT_EQ(journey.report, "on_breach");
  EXPECT_EQ(journey.down_level, 300);
}

TEST_F(LoadTest, ReadErrorNamesThePath) {
  auto config = Load(dir_ + "/missing.yaml", addons_, sensors_);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(),
            "read config: open " + dir_ + "/missing.yaml: No such file or directory");
}

TEST_F(LoadTest, RefusesWhatIsNotASmallRegularFile) {
  const std::string big = Write("big.yaml", "# " + std::string(4 << 20, 'x') + "\n");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/dev/zero", "read config: /dev/zero is not a regular file"},
      {dir_, "read config: " + dir_ + " is not a regular file"},
      {big, "read config: " + big + " is larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto config = Load(c.path, addons_, sensors_);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Text(), c.error);
  }
}

TEST(ApplyDefaults, ReplacesOnlyZeroValues) {
  Config config;
  config.agent.heartbeat = -1s;
  config.agent.max_concurrent = -1;
  config.agent.zarn.spool_max_bytes = -1;
  config.defaults.interval = 2min;
  Check kept;
  kept.interval = -1s;
  kept.sample_interval = -1s;
  kept.timeout = -1s;
  kept.down_level = -1;
  kept.report = "always";
  Check filled;
  filled.addon = "browsercheckx";  // only the exact name gets the long timeout
  config.checks = {kept, filled};
  ApplyDefaults(config);
  EXPECT_EQ(config.agent.heartbeat, -1s);
  EXPECT_EQ(config.agent.max_concurrent, -1);
  EXPECT_EQ(config.agent.zarn.spool_max_bytes, -1);
  EXPECT_EQ(config.checks[0].interval, -1s);
  EXPECT_EQ(config.checks[0].sample_interval, -1s);
  EXPECT_EQ(config.checks[0].timeout, -1s);
  EXPECT_EQ(config.checks[0].down_level, -1);
  EXPECT_EQ(config.checks[0].report, "always");
  EXPECT_EQ(config.checks[1].interval, 2min);
  EXPECT_EQ(config.checks[1].timeout, 10s);
  EXPECT_EQ(config.checks[1].report, "on_change");
}

TEST(Credentials, ReadFromTheNamedVariables) {
  Config config;
  config.agent.zarn.token_env = "QL_INGEST";
  config.agent.zarn.agent_token_env = "QL_AGENT";
  config.agent.zarn.fleet_token_env = "QL_FLEET";
  const LookupEnv env = FakeEnv({{"QL_INGEST", "ingest-secret"},
                                 {"QL_AGENT", "agent-secret"},
                                 {"QL_FLEET", "fleet-secret"},
                                 {"QUORLANE_INGEST_TOKEN", "not-this-one"}});
  EXPECT_EQ(config.Token(env).value(), "ingest-secret");
  EXPECT_EQ(config.AgentToken(env).value(), "agent-secret");
  EXPECT_EQ(config.FleetToken(env).value(), "fleet-secret");
}

TEST(Credentials, AnEmptyOrUnsetVariableIsAnError) {
  Config config;
  config.agent.zarn.token_env = "QL_INGEST";
  config.agent.zarn.agent_token_env = "QL_AGENT";
  config.agent.zarn.fleet_token_env = "QL_FLEET";
  const LookupEnv env = FakeEnv({{"QL_INGEST", ""}});
  EXPECT_EQ(config.Token(env).error().Text(), "ingest token: $QL_INGEST is empty");
  EXPECT_EQ(config.AgentToken(env).error().Text(), "agent token: $QL_AGENT is empty");
  EXPECT_EQ(config.FleetToken(env).error().Text(), "fleet token: $QL_FLEET is empty");
}

TEST(Credentials, ProcessEnvReadsTheEnvironment) {
  // PATH is set in every test environment; nothing is changed.
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(ProcessEnv()("PATH"), path);
  EXPECT_EQ(ProcessEnv()("RARADA_TEST_SURELY_UNSET_VARIABLE"), "");
}

TEST(Channel, FleetAndAssignable) {
  struct Case {
    std::string channel;
    std::string agent_token_env;
    bool fleet;
    bool assignable;
  };
  const std::vector<Case> cases = {
      {"", "", false, false},
      {"source", "", false, false},
      {"source", "QL_AGENT", false, true},
      {"fleet", "", true, true},
      {"Fleet", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + "/" + c.agent_token_env);
    Config config;
    config.agent.zarn.channel = c.channel;
    config.agent.zarn.agent_token_env = c.agent_token_env;
    EXPECT_EQ(config.Fleet(), c.fleet);
    EXPECT_EQ(config.Assignable(), c.assignable);
  }
}

}  // namespace
}  // namespace rarada::config
